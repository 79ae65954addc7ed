#include "internal/app/application.hpp"
#include "internal/command/commands.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewGetCommand() {
  return PresentationCommand("get", [](tree::Command& cmd, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(cmd);
    if (err) return err;
    auto [view, runErr] = set->GetInfo->Handle(cmd.Context(), {});
    if (runErr) return runErr;
    app::FetchApplicationCtx(cmd.Context()).Logger()->Info(
        "cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json(nullptr)});
    return {};
  });
}

}  // namespace mirro::command
