#include <cstdio>

#include "internal/command/commands.hpp"
#include "internal/text/text.hpp"

namespace mirro::command {

Error runOpen(tree::Command& cmd, const actions::PPTControllerService& set) {
  auto [view, openErr] = set.ToggleSlideShow->Handle(cmd.Context(), {"OPEN"});
  if (openErr) return openErr;
  // A window title is outside text: one line, nothing that steers the terminal.
  std::printf("%s\n", view ? text::EscapeControl(view->WindowName).c_str() : "");
  std::fflush(stdout);
  return {};
}

std::unique_ptr<tree::Command> NewOpenCommand() { return PresentationCommand("open", runOpen); }

}  // namespace mirro::command
