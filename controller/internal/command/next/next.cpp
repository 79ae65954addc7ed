#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

Error runNext(tree::Command& cmd, const actions::PPTControllerService& set) {
  const Error stepErr = set.NextSlide->Handle(cmd.Context(), {}).err;
  // Standing on the last slide is not a failure of the command.
  if (stepErr && !Is(stepErr, errors::ErrNoNextSlide)) return stepErr;
  return {};
}

std::unique_ptr<tree::Command> NewNextCommand() { return PresentationCommand("next", runNext); }

}  // namespace mirro::command
