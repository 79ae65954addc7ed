/*
 * Ends the slide show by sending the toggle action the word CLOSE, then logs the view it hands
 * back, or null when there is none.
 */
#include "internal/command/commands.hpp"

namespace mirro::command {

Error runClose(tree::Command& cmd, const actions::PPTControllerService& set) {
  auto [view, closeErr] = set.ToggleSlideShow->Handle(cmd.Context(), {"CLOSE"});
  if (closeErr) return closeErr;
  LoggerOf(cmd)->Info("cmd output", {"slideShowView", view ? nlohmann::json(*view) : nlohmann::json(nullptr)});
  return {};
}

std::unique_ptr<tree::Command> NewCloseCommand() { return PresentationCommand("close", runClose); }

}  // namespace mirro::command
