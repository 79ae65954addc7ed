#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewPreviousCommand(SessionPtr session) {
  return PresentationCommand("previous", std::move(session),
                             [](tree::Command& cmd, Session&, actions::PPTControllerService& set) -> Error {
                               const Error err = set.PreviousSlide->Handle(cmd.Context(), {}).err;
                               if (err && !Is(err, errors::ErrNoPreviousSlide)) return err;
                               return {};
                             });
}

}  // namespace mirro::command
