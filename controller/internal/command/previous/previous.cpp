#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

Error runPrevious(tree::Command& cmd, const actions::PPTControllerService& set) {
  const Error stepErr = set.PreviousSlide->Handle(cmd.Context(), {}).err;
  // Standing on the first slide is not a failure of the command.
  if (stepErr && !Is(stepErr, errors::ErrNoPreviousSlide)) return stepErr;
  return {};
}

std::unique_ptr<tree::Command> NewPreviousCommand() { return PresentationCommand("previous", runPrevious); }

}  // namespace mirro::command
