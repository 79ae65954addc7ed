#pragma once
// Constructors of the command tree's commands, one folder each.

#include <memory>
#include <string>

#include "internal/app/actions/actions.hpp"
#include "internal/command/tree/tree.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewOpenCommand();
std::unique_ptr<tree::Command> NewCloseCommand();
std::unique_ptr<tree::Command> NewGetCommand();
std::unique_ptr<tree::Command> NewNextCommand();
std::unique_ptr<tree::Command> NewPreviousCommand();
std::unique_ptr<tree::Command> NewHealthCommand();
std::unique_ptr<tree::Command> NewApiCommand();

// Shape shared by open, close, get, next and previous.
std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, tree::Hook run);

// The action set of the command's Application; an error when the pre-run
// could not build one (the path was refused).
std::pair<std::shared_ptr<actions::PPTControllerService>, Error> ActionsOf(tree::Command& cmd);

}  // namespace mirro::command
