#pragma once
// The background server: its start as a detached process, its process
// file, the lookup of the process the file names, and the word a starting
// server sends back to the command that started it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"

namespace mirro::daemon {

inline constexpr const char* kPIDFile = "mirro.pid";
inline constexpr const char* kLogFile = "server.log";

// Wrapped by every lookup failure that means the PID file names no running
// server at all: it is empty, holds no decimal number, is unreadable or no
// regular file (a symbolic link included), or its number is out of range,
// names no process, one that serves nothing, or the server of another
// working folder (a file copied from there). Such a file is left over here
// and may go. A server of another program file or of another user is running,
// so a lookup that finds one fails without this.
inline const Error ErrStalePIDFile = Error::New("stale PID file");

// The whole file as a decimal number; anything else (a line feed included)
// fails, as stale. The file is opened without blocking and without following
// a symbolic link, and must be a regular file.
Result<int> GetPID(const std::string& pidFile);

// A process held by a descriptor, so that a signal reaches the process that
// was checked even if its number is reused meanwhile.
class Process {
 public:
  explicit Process(int pidfd) : pidfd_(pidfd) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // code, when given, gets the errno of a failure (0 on success).
  Error Signal(int signal, int* code = nullptr) const;

 private:
  int pidfd_;
};

// The process the file names, once it is known to exist, to run "api start"
// from this program's file in this working folder and to be signallable.
Result<std::shared_ptr<Process>> GetProcess(const std::string& pidFile);

// Creates the file only when it does not exist yet (0644); the number is
// written later with WritePID.
Result<int> ReservePIDFile(const std::string& pidFile);
Error WritePID(int fd, pid_t pid);
// Removes the file when it names pid (this process when none is given).
void RemovePIDFileNaming(const std::string& pidFile, pid_t pid = 0);

// Holds the working folder's lock while starts and stops in it judge and
// change the PID file, so that none removes a file another has just made.
class FolderLock {
 public:
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// Opens the log file for appending, without blocking on a FIFO and without
// following a symbolic link; anything but a regular file is refused.
Result<int> OpenLogFile(const std::string& path);

// Starts "<this program> api start --port <port>" without waiting for it,
// in a session of its own (no terminal, no signals of the starter's group,
// none of its blocked signals): standard input from the null device,
// standard output and standard error to logFd, channelFd as the readiness
// channel (Readiness::kEnv names it), and no other descriptor of this
// process. Gives the server's process number.
Result<pid_t> SpawnServer(const std::string& port, int logFd, int channelFd);

// Ends a child this process started: asked to end, killed when it outlasts
// the grace, and reaped.
void EndChild(pid_t child, std::chrono::milliseconds grace);

// The background server's side of the word: whether it came up listening or
// failed, with its exit code and text.
class Readiness {
 public:
  // The name of the environment variable that hands the descriptor over.
  static constexpr const char* kEnv = "MIRRO_READY_FD";
  // The channel this process was started with, taken out of the
  // environment; none when no daemon start is waiting for it. Only a socket
  // above the standard streams is taken; refused, when given, then tells why
  // a value that was set is not.
  static std::shared_ptr<Readiness> FromEnvironment(std::string* refused = nullptr);
  explicit Readiness(int fd) : fd_(fd) {}
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  // Only the first word counts; the channel is closed after it.
  void Listening();
  void Failed(int exitCode, const std::string& text);

 private:
  void Send(const std::string& word);
  int fd_;
};

// The starting command's side: waits for the word on fd (then closed).
struct Outcome {
  enum class Kind { Listening, Failed, Ended, TimedOut, Stopped } kind = Kind::Ended;
  int exitCode = 1;  // Failed
  std::string text;  // Failed
};
// stopFd, when given, ends the wait as Stopped once it is readable: a stop
// request to the starting command.
Outcome AwaitReadiness(int fd, std::chrono::milliseconds timeout, int stopFd = -1);

}  // namespace mirro::daemon
