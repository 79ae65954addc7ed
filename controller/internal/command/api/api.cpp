#include "internal/command/commands.hpp"

namespace mirro::command {
namespace {

const Error& ServerNotAvailable() {
  static const Error err = Error::New("the HTTP server is not available in this build");
  return err;
}

struct StartOptions {
  std::string port;
  bool daemon = false;
};

}  // namespace

std::unique_ptr<tree::Command> NewApiCommand(SessionPtr session) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = "api";
  cmd->shortDesc = "the HTTP server";
  cmd->run = [](tree::Command&, const tree::Args&) { return Error(); };

  auto start = std::make_unique<tree::Command>();
  auto options = std::make_shared<StartOptions>();
  start->use = "start";
  start->shortDesc = "Start the HTTP server";
  start->args = tree::MaximumNArgs(1);
  start->TextFlag(&options->port, "port", "p", "49152", "Port for the HTTP server");
  start->BoolFlag(&options->daemon, "daemon", "d", false, "Use Daemon Process");
  // The options outlive parsing through the run's capture.
  start->run = [options, session](tree::Command&, const tree::Args&) -> Error {
    session->logger->Debug("api start requested", {"port", options->port, "daemon", options->daemon});
    return ServerNotAvailable();
  };
  cmd->AddCommand(std::move(start));

  auto stop = std::make_unique<tree::Command>();
  stop->use = "stop";
  stop->shortDesc = "Stop the HTTP server";
  stop->run = [](tree::Command&, const tree::Args&) { return ServerNotAvailable(); };
  cmd->AddCommand(std::move(stop));
  return cmd;
}

}  // namespace mirro::command
