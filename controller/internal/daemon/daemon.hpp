#pragma once
// The background server's process file, the lookup of the process it names,
// and the word a starting background server sends back to the command that
// started it.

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
// server of this program: it is empty, unreadable or no regular file, or its
// number is out of range or names no process, or a process of another kind.
// Such a file is left over and may go.
inline const Error ErrStalePIDFile = Error::New("stale PID file");

// The whole file as a decimal number; anything else (a line feed included)
// fails. The file is opened without blocking and must be a regular file.
Result<int> GetPID(const std::string& pidFile);

// A process held by a descriptor, so that a signal reaches the process that
// was checked even if its number is reused meanwhile.
class Process {
 public:
  Process(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }
  Error Signal(int signal) const;

 private:
  pid_t pid_;
  int pidfd_;
};

// The process the file names, once it is known to exist, to be signallable
// and to be a server of this very program.
Result<std::shared_ptr<Process>> GetProcess(const std::string& pidFile);

// Whether pid runs the same program file as this process, as "api start".
bool IsThisProgramServing(pid_t pid);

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

// Opens the log file for appending, without blocking on a FIFO; anything but
// a regular file is refused.
Result<int> OpenLogFile(const std::string& path);

// The background server's side of the word: whether it came up listening or
// failed, with its exit code and text.
class Readiness {
 public:
  // The name of the environment variable that hands the descriptor over.
  static constexpr const char* kEnv = "MIRRO_READY_FD";
  // The channel this process was started with, taken out of the
  // environment; none when no daemon start is waiting for it.
  static std::shared_ptr<Readiness> FromEnvironment();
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
  enum class Kind { Listening, Failed, Ended, TimedOut } kind = Kind::Ended;
  int exitCode = 1;  // Failed
  std::string text;  // Failed
};
Outcome AwaitReadiness(int fd, std::chrono::milliseconds timeout);

}  // namespace mirro::daemon
