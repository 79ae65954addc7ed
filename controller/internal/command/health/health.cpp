/*
 * Prints one yes-or-no status about PowerPoint or a presentation file. Both subcommands are built
 * alike and end in one check, which sends the action word to HealthCheck and picks the matching
 * field of its result.
 */
#include <cstdio>

#include "internal/command/commands.hpp"
#include "internal/command/path.hpp"

namespace mirro::command {
namespace {

// "status: " and the one result the action word asks for.
Error RunCheck(tree::Command& cmd, const actions::PPTControllerService& set, const std::string& word) {
  auto [out, runErr] = set.HealthCheck->Handle(cmd.Context(), {word});
  if (runErr) return runErr;
  // An answer the action left unset prints as false, the same as a negative one.
  const auto& value = word == "APP" ? out->IsPPTInstalled : out->IsPPTFile;
  std::printf("status: %s\n", value.value_or(false) ? "true" : "false");
  std::fflush(stdout);
  return {};
}

std::unique_ptr<tree::Command> Check(const char* name, const char* desc, tree::Hook rule, ActionsRun run) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = name;
  cmd->shortDesc = desc;
  cmd->args = std::move(rule);
  // "app" takes no argument, so this pre-run builds its actions on the placeholder path; without
  // it WithActions would refuse to run.
  cmd->preRun = UpdateContextWithFileInfoFromArgs;
  cmd->run = WithActions(std::move(run));
  return cmd;
}

}  // namespace

Error runHealthApp(tree::Command& cmd, const actions::PPTControllerService& set) { return RunCheck(cmd, set, "APP"); }
Error runHealthFile(tree::Command& cmd, const actions::PPTControllerService& set) { return RunCheck(cmd, set, "FILE"); }

void registerHealthCommands(tree::Command& root) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = "health";
  cmd->shortDesc = "HealthCheck for PPT App and the file";
  cmd->AddCommand(Check("app", "Check if powerpoint is installed", tree::NoArgs(), runHealthApp));
  cmd->AddCommand(Check("file", "Check if powerpoint file is here", tree::ExactArgs(1), runHealthFile));
  root.AddCommand(std::move(cmd));
}

}  // namespace mirro::command
