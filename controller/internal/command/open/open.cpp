#include <cstdio>

#include "internal/command/commands.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewOpenCommand() {
  return PresentationCommand("open", [](tree::Command& cmd, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(cmd);
    if (err) return err;
    auto [view, runErr] = set->ToggleSlideShow->Handle(cmd.Context(), {"OPEN"});
    if (runErr) return runErr;
    std::printf("%s\n", view ? view->WindowName.c_str() : "");
    std::fflush(stdout);
    return {};
  });
}

}  // namespace mirro::command
