#include "internal/command/api/api.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "internal/api/handlers/handlers.hpp"
#include "internal/api/server/server.hpp"
#include "internal/app/context.hpp"
#include "internal/command/commands.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/errors/errors.hpp"
#include "internal/recovery/exit.hpp"
#include "internal/recovery/recovery.hpp"
#include "internal/signals/signals.hpp"
#include "internal/text/text.hpp"

namespace mirro::command {
namespace {

// How long a daemon start waits for its server to say it listens.
constexpr std::chrono::milliseconds kDaemonReadyTimeout{20000};
// How long a server asked to end while it comes up has before it is killed.
constexpr std::chrono::milliseconds kDaemonStopGrace{2000};

// The pipe a stop request is written into while a daemon start waits. Held
// by the signal receiver too, so a request delivered late never writes into
// a descriptor already closed (and perhaps reused).
struct StopPipe {
  int fds[2] = {-1, -1};
  StopPipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~StopPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
};

// The plain standard logger: a local date and time, then the line, on
// standard error.
void StdLog(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::fprintf(stderr, "%s%s\n", stamp, text::EscapeControl(line).c_str());
  std::fflush(stderr);
}

[[noreturn]] void StdFatal(const std::string& line) {
  StdLog(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

void handleFileWatcher(const std::shared_ptr<watcher::Watcher>& w, const log::LoggerPtr& logger,
                       const std::string& name) {
  // An ignored event is logged once per file: the server's own output may be
  // written into the watched folder, and a line for every event there would
  // make the next event, for ever.
  constexpr std::size_t kMaxIgnoredNames = 256;
  std::set<std::string> ignored;
  for (;;) {
    const watcher::Item item = w->Next();
    if (item.kind == watcher::Item::Kind::Closed) return;
    if (item.kind == watcher::Item::Kind::Error) {
      logger->Error(item.err, "file watcher error");
      return;
    }
    const watcher::Event& ev = item.event;
    if (ev.name.find(name) == std::string::npos) {
      if (ignored.size() < kMaxIgnoredNames && ignored.insert(ev.name).second)
        logger->Trace(Sprintf("Ignoring event for file: %s", ev.name));
      continue;
    }
    if (ev.Has(watcher::Remove)) {
      logger->Error(Errorf("file '%s' was removed", ev.name), "file watcher error");
      return;
    }
    if (ev.Has(watcher::Rename)) {
      // A save that replaces the file puts it back at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      struct stat st {};
      if (::stat(ev.name.c_str(), &st) != 0) {
        logger->Error(Errorf("file '%s' was renamed", ev.name), "file watcher error");
        return;
      }
    }
  }
}

Error startServer(const log::LoggerPtr& logger, const app::Application& application, const std::string& port,
                  const std::function<void()>& onListening) {
  // A server outlives whoever reads its output: an answer goes out even when
  // the log line about it cannot (a pipe closed at the other end).
  ::signal(SIGPIPE, SIG_IGN);
  // glibc gives every thread that allocates an arena of its own (up to eight
  // per core) and leaves the top of each in place, up to a threshold that
  // grows with the largest block freed, which returning free pages does not
  // touch: a few arenas shared by the server's threads keep what a burst of
  // large requests leaves behind to a few MiB. Set before those threads
  // start, for the whole process.
  ::mallopt(M_ARENA_MAX, 2);
  auto shared = std::make_shared<app::Application>(application);
  auto [w, err] = watcher::Watcher::New();
  if (err) {
    logger->Error(err, "failed to create file watcher");
    return Errorf("failed to create file watcher: %w", err);
  }
  const std::string path = shared->GetCurrentFilePath();
  if (Error addErr = w->Add(path)) {
    logger->Error(addErr, "failed to watch file");
    w->Close();
    return Errorf("failed to watch file: %w", addErr);
  }
  recovery::SafeStart(logger, "fileWatcher", true,
                      [w = w, logger, name = BaseName(path)] { handleFileWatcher(w, logger, name); });
  Error result = server::RunHTTPServer(logger, port, handlers::newAPIHandler(shared, logger), onListening);
  if (Error closeErr = w->Close()) logger->Error(closeErr, "failed to close file watcher");
  return result;
}

Error daemonize(const std::string& port) {
  // The PID file is judged, made and filled under the folder's lock, so a
  // start or stop beside this one never sees it half done.
  std::optional<daemon::FolderLock> folder(std::in_place);
  auto [pidfd, reserveErr] = daemon::ReservePIDFile(daemon::kPIDFile);
  if (reserveErr) {
    struct stat st {};
    if (::lstat(daemon::kPIDFile, &st) != 0) StdFatal(Sprintf("Failed to write PID file: %v", reserveErr));
    // A file left by a server that is gone (or by a start that died)
    // would lock every later start out: only a running server counts.
    auto [process, why] = daemon::GetProcess(daemon::kPIDFile);
    if (!why || !Is(why, daemon::ErrStalePIDFile)) StdFatal("Daemon is already running");
    if (::unlink(daemon::kPIDFile) != 0)
      StdFatal("Failed to remove stale PID file: remove " + std::string(daemon::kPIDFile) + ": " + ErrnoText(errno));
    StdLog(Sprintf("Removed stale PID file: %v", why));
    auto again = daemon::ReservePIDFile(daemon::kPIDFile);
    if (again.err) StdFatal(Sprintf("Failed to write PID file: %v", again.err));
    pidfd = again.value;
  }
  auto fail = [](const std::string& line) {
    ::unlink(daemon::kPIDFile);
    StdFatal(line);
  };
  auto [logFd, logErr] = daemon::OpenLogFile(daemon::kLogFile);
  if (logErr) fail(Sprintf("Failed to open log file: %v", logErr));

  // The server tells over this channel whether it came up listening.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    fail("Failed to start daemon: socketpair: " + ErrnoText(errno));
  // The server runs in a session of its own, out of reach of the terminal's
  // Ctrl-C: while it comes up, this command is what stops it.
  auto stop = std::make_shared<StopPipe>();
  if (stop->fds[0] < 0) fail("Failed to start daemon: pipe: " + ErrnoText(errno));
  auto [child, spawnErr] = daemon::SpawnServer(port, logFd, channel[1]);
  ::close(logFd);
  ::close(channel[1]);
  if (spawnErr) fail("Failed to start daemon: " + spawnErr.Text());

  if (Error err = daemon::WritePID(pidfd, child)) {
    // An unrecorded server could never be stopped: end it first.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pidfd);
    StdLog(Sprintf("Daemon started with PID %d", child));
    fail(Sprintf("Failed to write PID file: %v", err));
  }
  ::close(pidfd);
  folder.reset();

  // A request that came before now reaches the receiver at once.
  const auto subscription = signals::Subscribe([stop](int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop->fds[1], &byte, 1);
  });
  const daemon::Outcome outcome = daemon::AwaitReadiness(channel[0], kDaemonReadyTimeout, stop->fds[0]);
  if (outcome.kind == daemon::Outcome::Kind::Listening) {
    StdLog(Sprintf("Daemon started with PID %d", child));
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (outcome.kind == daemon::Outcome::Kind::Stopped) {
    daemon::EndChild(child, kDaemonStopGrace);
    daemon::RemovePIDFileNaming(daemon::kPIDFile, child);
    return Errorf("interrupted before the server reported listening; the server (PID %d) was ended", child);
  }
  // The server did not come up: nothing of it may stay behind.
  if (outcome.kind == daemon::Outcome::Kind::TimedOut) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  daemon::RemovePIDFileNaming(daemon::kPIDFile, child);
  switch (outcome.kind) {
    case daemon::Outcome::Kind::Failed: return errors::WithExitCode(outcome.text, outcome.exitCode);
    case daemon::Outcome::Kind::TimedOut:
      return Errorf("the server did not report listening within %ds and was ended; see %s",
                    static_cast<int>(kDaemonReadyTimeout.count() / 1000), daemon::kLogFile);
    default: {
      const std::string how = WIFEXITED(status)     ? Sprintf("exit code %d", WEXITSTATUS(status))
                              : WIFSIGNALED(status) ? Sprintf("signal %d", WTERMSIG(status))
                                                    : std::string("an unknown status");
      return Errorf("the server ended before it was listening (%s); see %s", how, daemon::kLogFile);
    }
  }
}

void stopServer(const log::LoggerPtr& logger) {
  daemon::FolderLock folder;
  auto [process, err] = daemon::GetProcess(daemon::kPIDFile);
  if (err && Is(err, daemon::ErrStalePIDFile)) {
    // No server of ours to stop; the file would only lock the next start out.
    if (::unlink(daemon::kPIDFile) != 0) {
      logger->Error(Error::New("remove " + std::string(daemon::kPIDFile) + ": " + ErrnoText(errno)),
                    "failed to remove stale PID file");
      return;
    }
    logger->Error(err, "no running server: removed the stale PID file");
    return;
  }
  if (err) {
    logger->Error(err, "failed to get daemon process");
    return;
  }
  if (Error sigErr = process->Signal(SIGTERM)) {
    logger->Error(sigErr, "failed to stop process");
    return;
  }
  if (::unlink(daemon::kPIDFile) != 0) {
    logger->Error(Error::New("remove " + std::string(daemon::kPIDFile) + ": " + ErrnoText(errno)),
                  "failed to remove PID file");
    return;
  }
  logger->Info("Server stopped");
}

Error runApiStart(tree::Command& cmd, const tree::Args&) {
  const log::LoggerPtr logger = LoggerOf(cmd);
  const app::Application application = app::FetchApplicationCtx(cmd.Context());
  const std::string port = cmd.LookupFlag("port")->Text();
  if (cmd.LookupFlag("daemon")->Bool()) return daemonize(port);
  // Started by a daemon start: tell it how the start went, and leave no
  // PID file behind however this server ends.
  std::string refused;
  const auto readiness = daemon::Readiness::FromEnvironment(&refused);
  if (!refused.empty()) StdLog(refused);
  if (!readiness) return startServer(logger, application, port);
  recovery::AtExit([] { daemon::RemovePIDFileNaming(daemon::kPIDFile); });
  Error err = startServer(logger, application, port, [readiness] { readiness->Listening(); });
  if (err) readiness->Failed(errors::lookup(err).exitCode, err.Text());
  daemon::RemovePIDFileNaming(daemon::kPIDFile);
  return err;
}

Error runApiStop(tree::Command& cmd, const tree::Args&) {
  stopServer(LoggerOf(cmd));
  return {};
}

void registerApiCommands(tree::Command& root) {
  auto cmd = std::make_unique<tree::Command>();
  cmd->use = "api";
  cmd->shortDesc = "the HTTP server";
  cmd->run = [](tree::Command&, const tree::Args&) { return Error(); };

  auto start = std::make_unique<tree::Command>();
  start->use = "start";
  start->shortDesc = "Start the HTTP server";
  start->args = tree::MaximumNArgs(1);
  start->TextFlag(nullptr, "port", "p", "49152", "Port for the HTTP server");
  start->BoolFlag(nullptr, "daemon", "d", false, "Use Daemon Process");
  start->run = runApiStart;
  cmd->AddCommand(std::move(start));

  auto stop = std::make_unique<tree::Command>();
  stop->use = "stop";
  stop->shortDesc = "Stop the HTTP server";
  stop->run = runApiStop;
  cmd->AddCommand(std::move(stop));
  root.AddCommand(std::move(cmd));
}

}  // namespace mirro::command
