#pragma once
// What the api commands do: the server in the foreground with its file
// watcher, the same server handed to a detached copy of the program, and
// stopping that copy.

#include <memory>
#include <string>

#include "internal/app/application.hpp"
#include "internal/errors/error.hpp"
#include "internal/log/logger.hpp"
#include "internal/watcher/watcher.hpp"

namespace mirro::command {

Error startServer(const log::LoggerPtr& logger, const app::Application& application, const std::string& port);
// Starts "<program> api start --port <port>" detached, records its number in
// the PID file and ends this process; never returns.
[[noreturn]] void daemonize(const std::string& port);
void stopServer(const log::LoggerPtr& logger);
// Until the watched file is removed or renamed away, or the watcher fails
// or is closed.
void handleFileWatcher(const std::shared_ptr<watcher::Watcher>& w, const log::LoggerPtr& logger,
                       const std::string& name);

}  // namespace mirro::command
