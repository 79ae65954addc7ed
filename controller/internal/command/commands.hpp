#pragma once
// The commands of the tree, one folder each, and their runs. Every run takes
// what it needs (the process logger, the Application) from the command's
// context, where the root's pre-run and the commands' own pre-runs store it.

#include <memory>
#include <string>

#include "internal/app/actions/actions.hpp"
#include "internal/command/tree/tree.hpp"
#include "internal/errors/result.hpp"
#include "internal/log/logger.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewOpenCommand();
std::unique_ptr<tree::Command> NewCloseCommand();
std::unique_ptr<tree::Command> NewGetCommand();
std::unique_ptr<tree::Command> NewNextCommand();
std::unique_ptr<tree::Command> NewPreviousCommand();
// Add "health" (with "app" and "file") and "api" (with "start" and "stop")
// to the root.
void registerHealthCommands(tree::Command& root);
void registerApiCommands(tree::Command& root);

Error runOpen(tree::Command& cmd, const tree::Args& args);
Error runClose(tree::Command& cmd, const tree::Args& args);
Error runGet(tree::Command& cmd, const tree::Args& args);
Error runNext(tree::Command& cmd, const tree::Args& args);
Error runPrevious(tree::Command& cmd, const tree::Args& args);
Error runHealthApp(tree::Command& cmd, const tree::Args& args);
Error runHealthFile(tree::Command& cmd, const tree::Args& args);
Error runApiStart(tree::Command& cmd, const tree::Args& args);
Error runApiStop(tree::Command& cmd, const tree::Args& args);

// Shape shared by open, close, get, next and previous.
std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, tree::Hook run);

// The action set of the Application in the command's context; an error when
// the pre-run could not build one (the path was refused).
Result<std::shared_ptr<actions::PPTControllerService>> ActionsOf(tree::Command& cmd);
// The process logger in the command's context; without one (which the
// accessor has said), a logger that writes nothing.
log::LoggerPtr LoggerOf(tree::Command& cmd);

}  // namespace mirro::command
