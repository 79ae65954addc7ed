#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewNextCommand(SessionPtr session) {
  return PresentationCommand("next", std::move(session),
                             [](tree::Command& cmd, Session&, actions::PPTControllerService& set) -> Error {
                               const Error err = set.NextSlide->Handle(cmd.Context(), {}).err;
                               // Standing on the last slide is not a failure of the command.
                               if (err && !Is(err, errors::ErrNoNextSlide)) return err;
                               return {};
                             });
}

}  // namespace mirro::command
