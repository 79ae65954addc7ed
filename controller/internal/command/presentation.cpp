#include "internal/command/commands.hpp"
#include "internal/command/path.hpp"

namespace mirro::command {

std::unique_ptr<tree::Command> PresentationCommand(const std::string& name, SessionPtr session, PresentationRun run) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = name;
  cmd->shortDesc = "mirro " + name + " [presentation.ppt(x) path]";
  cmd->longDesc = "mirro " + name + " [yourpresentation.ppt(x) path]";
  cmd->example = "mirro " + name + " yourfolder/awesome.pptx";
  cmd->args = [](tree::Command&, const tree::Args& args) { return ValidatePPTFilePath(args); };
  cmd->preRun = [session](tree::Command&, const tree::Args& args) {
    return UpdateContextWithFileInfoFromArgs(*session, args);
  };
  cmd->run = [session, run = std::move(run)](tree::Command& c, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(*session);
    if (err) return err;
    return run(c, *session, *set);
  };
  return cmd;
}

Result<std::shared_ptr<actions::PPTControllerService>> ActionsOf(const Session& session) {
  if (!session.application.IsInitialized())
    return Error::New("no actions available: the presentation path was not set");
  return session.application.Actions();
}

}  // namespace mirro::command
