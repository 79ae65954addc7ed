#include "internal/command/commands.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewCloseCommand(SessionPtr session) {
  return PresentationCommand(
      "close", std::move(session), [](tree::Command& cmd, Session& s, actions::PPTControllerService& set) -> Error {
        auto [view, err] = set.ToggleSlideShow->Handle(cmd.Context(), {"CLOSE"});
        if (err) return err;
        s.logger->Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json(nullptr)});
        return {};
      });
}

}  // namespace mirro::command
