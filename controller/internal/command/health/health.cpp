#include <cstdio>

#include "internal/command/commands.hpp"
#include "internal/command/path.hpp"

namespace mirro::command {
namespace {

std::unique_ptr<tree::Command> Check(const SessionPtr& session, const char* name, const char* desc, tree::Hook rule,
                                     const char* action) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = name;
  cmd->shortDesc = desc;
  cmd->args = std::move(rule);
  cmd->preRun = [session](tree::Command&, const tree::Args& args) {
    return UpdateContextWithFileInfoFromArgs(*session, args);
  };
  const std::string word = action;
  cmd->run = [session, word](tree::Command& c, const tree::Args&) -> Error {
    auto [set, err] = ActionsOf(*session);
    if (err) return err;
    auto [out, runErr] = set->HealthCheck->Handle(c.Context(), {word});
    if (runErr) return runErr;
    const auto& value = word == "APP" ? out->IsPPTInstalled : out->IsPPTFile;
    std::printf("status: %s\n", value.value_or(false) ? "true" : "false");
    std::fflush(stdout);
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<tree::Command> NewHealthCommand(SessionPtr session) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = "health";
  cmd->shortDesc = "HealthCheck for PPT App and the file";
  cmd->AddCommand(Check(session, "app", "Check if powerpoint is installed", tree::NoArgs(), "APP"));
  cmd->AddCommand(Check(session, "file", "Check if powerpoint file is here", tree::ExactArgs(1), "FILE"));
  return cmd;
}

}  // namespace mirro::command
