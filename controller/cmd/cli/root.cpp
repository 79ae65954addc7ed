/*
 * Assembles the command tree, runs one command line through it and turns the outcome into the
 * process's exit code. Run ties signals to a cancellable context, gets the tree from
 * registerCommands and executes it. The flags land in a shared RootSettings, which the root's
 * persistent pre-run reads to put a logger and an Application into the command's context. An error
 * leaves through recovery::Exit with its table code, and an exception leaves there with 1.
 */
#include "cmd/cli/root.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/app/context.hpp"
#include "internal/command/commands.hpp"
#include "internal/errors/errors.hpp"
#include "internal/log/logger.hpp"
#include "internal/recovery/exit.hpp"
#include "internal/recovery/recovery.hpp"
#include "internal/signals/signals.hpp"
#include "internal/text/text.hpp"

#ifndef MIRRO_VERSION
#define MIRRO_VERSION "99.99.99"
#endif

namespace mirro::cli {

const char* const Version = MIRRO_VERSION;

namespace {

// What the root's pre-run needs: the verbose switch, set by the flag, and
// the services every repository of the run is built on.
struct RootSettings {
  explicit RootSettings(repository::Platform services) : platform(std::move(services)) {}
  bool verbose = false;
  repository::Platform platform;
};

// The process logger and an empty Application, stored in the command
// context for whichever command runs.
Error initRootContext(command::tree::Command& cmd, const RootSettings& settings) {
  // The verbose switch is read here and not while the tree is built, because the flag gets its
  // value only when the arguments are parsed.
  const log::LoggerPtr logger = log::NewLogger("dev", settings.verbose);
  context::Context ctx = context::WithValue(cmd.Context(), app::contextKey::Logger, logger);
  // This value is layered on ctx, not on cmd.Context() again, so the command finds both the logger
  // and the Application; starting over from the old context would drop the logger.
  cmd.SetContext(context::WithValue(ctx, app::contextKey::Application, app::Application(logger, settings.platform)));
  return {};
}

// Panics on the main flow end the program with their text and stack.
[[noreturn]] void recoverMainPanic() {
  // Works only while an exception is being handled, so this function has to be called from inside
  // a catch block, as Run does.
  const std::string what = recovery::CurrentExceptionText();
  std::printf("%s %s\nStack trace:\n", Red("PANIC:").c_str(), text::EscapeControl(what).c_str());
  // The headline goes to buffered stdout and the stack to stderr; without this flush the stack
  // could appear first when both go to the same terminal.
  std::fflush(stdout);
  std::fputs(recovery::CurrentStack().c_str(), stderr);
  recovery::Exit(1);
}

}  // namespace

std::string buildVersionText() {
  return std::string("\n") +
         " __  __ ___ ___ ___  ___\n"
         "|  \\/  |_ _| _ \\ _ \\/ _ \\\n"
         "| |\\/| || ||   /   / (_) |\n"
         "|_|  |_|___|_|_\\_|_\\\\___/ v" +
         Version + "\n    ";
}

// Looks at standard output only, so it suits text printed there. Escape control characters in the
// text before the call, as the callers here do: afterwards the colour codes themselves would be
// escaped too.
std::string Red(std::string_view text) {
  return text::ColourTerminal(STDOUT_FILENO) ? "\x1b[31m" + std::string(text) + "\x1b[0m" : std::string(text);
}

std::unique_ptr<command::tree::Command> registerCommands(repository::Platform platform) {
  // Shared because the tree outlives this function: the flag writes through a raw pointer into the
  // settings, and the pre-run lambda's copy keeps them alive as long as the root holds it.
  auto settings = std::make_shared<RootSettings>(std::move(platform));
  auto root = std::make_unique<command::tree::Command>();
  root->use = "mirro";
  root->shortDesc = "mirro is a powerpoint controller tool made for wendro-app";
  root->longDesc = "Presents a powerpoint file directly from cli. Supports MacOs and Windows";
  root->example = "mirro open file";
  root->version = buildVersionText();
  root->BoolFlag(&settings->verbose, "verbose", "v", false, "Enable verbose output", /*persistent=*/true);
  root->persistentPreRun = [settings](command::tree::Command& cmd, const command::tree::Args&) {
    return initRootContext(cmd, *settings);
  };
  root->AddCommand(command::NewOpenCommand());
  root->AddCommand(command::NewCloseCommand());
  root->AddCommand(command::NewNextCommand());
  root->AddCommand(command::NewGetCommand());
  root->AddCommand(command::NewPreviousCommand());
  command::registerApiCommands(*root);
  command::registerHealthCommands(*root);

  // Shell completion, kept out of the help.
  auto completion = std::make_unique<command::tree::Command>();
  completion->use = "completion";
  completion->shortDesc = "Generate the autocompletion script for bash";
  completion->hidden = true;
  completion->args = command::tree::MaximumNArgs(1);
  // A plain pointer is enough, as the root comes to own the completion command. It stays valid
  // when the unique_ptr is moved out to the caller, since the Command itself does not move.
  command::tree::Command* rootPtr = root.get();
  completion->run = [rootPtr](command::tree::Command&, const command::tree::Args& args) -> Error {
    if (!args.empty() && args[0] != "bash") return Errorf("shell %q is not supported", args[0]);
    std::string words;
    // The children are read when the command runs, so those registered after it count too. Visible
    // children with the use texts a and b give "a b"; completion is hidden and leaves itself out.
    for (const auto& c : rootPtr->Children())
      if (!c->hidden) words += (words.empty() ? "" : " ") + c->use;
    std::printf("complete -W \"%s\" mirro\n", words.c_str());
    return {};
  };
  root->AddCommand(std::move(completion));
  return root;
}

int Run(int argc, char** argv, repository::Platform platform) {
  try {
    // Interrupt and terminate requests cancel the root context instead of
    // ending the process (the HTTP server listens to them as well).
    signals::Start();
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    // The init-capture gives the callback its own copy of cancel; a structured binding cannot be
    // captured by plain name before C++20.
    const auto subscription = signals::Subscribe([cancel = cancel](int) { cancel(); });

    auto root = registerCommands(std::move(platform));
    const command::tree::Args args(argv + 1, argv + argc);
    if (Error err = root->Execute(args, ctx)) {
      // The same table entry holds the HTTP status the API handlers answer with, so a change there
      // can affect both.
      const int code = errors::lookup(err).exitCode;
      std::printf("exit (%d): %s\n", code, Red(text::EscapeControl(err.Text())).c_str());
      recovery::Exit(code);
    }
    cancel();
    std::fflush(nullptr);
    return 0;
  } catch (...) {
    recoverMainPanic();
  }
}

}  // namespace mirro::cli
