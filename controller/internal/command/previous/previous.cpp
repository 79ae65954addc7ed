#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewPreviousCommand() {
  return PresentationCommand("previous", [](tree::Command& cmd, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(cmd);
    if (err) return err;
    auto runErr = set->PreviousSlide->Handle(cmd.Context(), {}).second;
    if (runErr && !Is(runErr, errors::ErrNoPreviousSlide)) return runErr;
    return {};
  });
}

}  // namespace mirro::command
