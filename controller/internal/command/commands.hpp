#pragma once
// The commands of the tree, one folder each, and their runs. Every run takes
// what it needs (the process logger, the Application) from the command's
// context, where the root's pre-run and the commands' own pre-runs store it.

#include <functional>
#include <memory>
#include <string>

#include "internal/app/actions/actions.hpp"
#include "internal/command/tree/tree.hpp"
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

// A run that acts on the presentation, given the action set of the
// Application in the command's context.
using ActionsRun = std::function<Error(tree::Command& cmd, const actions::PPTControllerService& set)>;

Error runOpen(tree::Command& cmd, const actions::PPTControllerService& set);
Error runClose(tree::Command& cmd, const actions::PPTControllerService& set);
Error runGet(tree::Command& cmd, const actions::PPTControllerService& set);
Error runNext(tree::Command& cmd, const actions::PPTControllerService& set);
Error runPrevious(tree::Command& cmd, const actions::PPTControllerService& set);
Error runHealthApp(tree::Command& cmd, const actions::PPTControllerService& set);
Error runHealthFile(tree::Command& cmd, const actions::PPTControllerService& set);
Error runApiStart(tree::Command& cmd, const tree::Args& args);
Error runApiStop(tree::Command& cmd, const tree::Args& args);

// Shape shared by open, close, get, next and previous.
std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, ActionsRun run);

// The run for the tree: run with the action set, or the error that says why
// the pre-run could not build one (the path was refused).
tree::Hook WithActions(ActionsRun run);
// The process logger in the command's context; without one (which the
// accessor has said), a logger that writes nothing.
log::LoggerPtr LoggerOf(tree::Command& cmd);

}  // namespace mirro::command
