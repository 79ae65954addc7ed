/*
 * Asks the GetInfo action for the slide show view and logs it as JSON, null meaning no view; an
 * error is returned before logging.
 */
#include "internal/command/commands.hpp"

namespace mirro::command {

Error runGet(tree::Command& cmd, const actions::PPTControllerService& set) {
  auto [view, getErr] = set.GetInfo->Handle(cmd.Context(), {});
  if (getErr) return getErr;
  LoggerOf(cmd)->Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json(nullptr)});
  return {};
}

std::unique_ptr<tree::Command> NewGetCommand() { return PresentationCommand("get", runGet); }

}  // namespace mirro::command
