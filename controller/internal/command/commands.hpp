#pragma once
// Constructors of the command tree's commands, one folder each. Every
// command is given the run's session when it is made.

#include <memory>
#include <string>

#include "internal/app/actions/actions.hpp"
#include "internal/command/session.hpp"
#include "internal/command/tree/tree.hpp"
#include "internal/errors/result.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> NewOpenCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewCloseCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewGetCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewNextCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewPreviousCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewHealthCommand(SessionPtr session);
std::unique_ptr<tree::Command> NewApiCommand(SessionPtr session);

// Shape shared by open, close, get, next and previous: the run gets the
// session's action set.
using PresentationRun = std::function<Error(tree::Command&, Session&, actions::PPTControllerService&)>;
std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, SessionPtr session, PresentationRun run);

// The action set of the session's Application; an error when the pre-run
// could not build one (the path was refused).
Result<std::shared_ptr<actions::PPTControllerService>> ActionsOf(const Session& session);

}  // namespace mirro::command
