#pragma once
// What the api commands do: the server in the foreground with its file
// watcher, the same server handed to a detached copy of the program, and
// stopping that copy.

#include <functional>
#include <memory>
#include <string>

#include "internal/app/application.hpp"
#include "internal/errors/error.hpp"
#include "internal/log/logger.hpp"
#include "internal/watcher/watcher.hpp"

namespace mirro::command {

// onListening, when given, runs once the server listens.
Error startServer(const log::LoggerPtr& logger, const app::Application& application, const std::string& port,
                  const std::function<void()>& onListening = {});
// Starts "<program> api start --port <port>" detached, records its number in
// the PID file, waits for the server to say that it listens and ends this
// process with 0. A server that fails to come up is ended and unrecorded,
// and its failure (its exit code and text) is returned.
Error daemonize(const std::string& port);
// Stops the server the PID file names and removes the file; a file that
// names no running server of ours is removed as stale.
void stopServer(const log::LoggerPtr& logger);
// Until the watched file is removed or renamed away, or the watcher fails
// or is closed.
void handleFileWatcher(const std::shared_ptr<watcher::Watcher>& w, const log::LoggerPtr& logger,
                       const std::string& name);

}  // namespace mirro::command
