#include <cstdio>

#include "internal/command/commands.hpp"
#include "internal/text/text.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewOpenCommand(SessionPtr session) {
  return PresentationCommand("open", std::move(session),
                             [](tree::Command& cmd, Session&, actions::PPTControllerService& set) -> Error {
                               auto [view, err] = set.ToggleSlideShow->Handle(cmd.Context(), {"OPEN"});
                               if (err) return err;
                               // A window title is outside text: one line, nothing that steers the terminal.
                               std::printf("%s\n", view ? text::EscapeControl(view->WindowName).c_str() : "");
                               std::fflush(stdout);
                               return {};
                             });
}

}  // namespace mirro::command
