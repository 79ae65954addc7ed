/*
 * Builds the commands that act on a presentation and links them to the context. The argument rule
 * checks the raw path first, the pre-run then stores an Application with actions for it, and
 * WithActions fetches that Application when the command runs.
 */
#include "internal/app/context.hpp"
#include "internal/command/commands.hpp"
#include "internal/command/path.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, ActionsRun run) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = name;
  cmd->shortDesc = "mirro " + name + " [presentation.ppt(x) path]";
  cmd->longDesc = "mirro " + name + " [yourpresentation.ppt(x) path]";
  cmd->example = "mirro " + name + " yourfolder/awesome.pptx";
  cmd->args = [](tree::Command&, const tree::Args& args) { return ValidatePPTFilePath(args); };
  cmd->preRun = UpdateContextWithFileInfoFromArgs;
  cmd->run = WithActions(std::move(run));
  return cmd;
}

tree::Hook WithActions(ActionsRun run) {
  return [run = std::move(run)](tree::Command& cmd, const tree::Args&) -> Error {
    const app::Application application = app::FetchApplicationCtx(cmd.Context());
    // The pre-run reports a path it cannot sanitise but returns no error, so this is where such a
    // command stops.
    if (!application.IsInitialized()) return Error::New("no actions available: the presentation path was not set");
    return run(cmd, *application.Actions());
  };
}

log::LoggerPtr LoggerOf(tree::Command& cmd) {
  log::LoggerPtr logger = app::GetLoggerCtx(cmd.Context());
  return logger ? logger : log::Discard();
}

}  // namespace mirro::command
