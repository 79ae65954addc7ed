#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewNextCommand() {
  return PresentationCommand("next", [](tree::Command& cmd, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(cmd);
    if (err) return err;
    auto runErr = set->NextSlide->Handle(cmd.Context(), {}).second;
    // Standing on the last slide is not a failure of the command.
    if (runErr && !Is(runErr, errors::ErrNoNextSlide)) return runErr;
    return {};
  });
}

}  // namespace mirro::command
