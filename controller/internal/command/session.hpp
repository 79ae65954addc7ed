#pragma once
// What one command run carries from the root's pre-run to the command's run.
// The root makes it and hands it to every command it builds, so no hook has
// to look anything up at run time.

#include <memory>

#include "internal/app/application.hpp"
#include "internal/log/logger.hpp"
#include "internal/repository/repository.hpp"

namespace mirro::command {

struct Session {
  explicit Session(repository::Platform services) : platform(std::move(services)) {}

  bool verbose = false;           // the root's persistent flag
  repository::Platform platform;  // what every repository of the run is built on
  log::LoggerPtr logger;          // the process logger, from the root's pre-run
  app::Application application;   // empty from the root's pre-run; a command's pre-run initialises it
};

using SessionPtr = std::shared_ptr<Session>;

}  // namespace mirro::command
