#include "internal/command/commands.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewGetCommand(SessionPtr session) {
  return PresentationCommand(
      "get", std::move(session), [](tree::Command& cmd, Session& s, actions::PPTControllerService& set) -> Error {
        auto [view, err] = set.GetInfo->Handle(cmd.Context(), {});
        if (err) return err;
        s.logger->Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json(nullptr)});
        return {};
      });
}

}  // namespace mirro::command
