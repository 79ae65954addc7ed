#pragma once
// The background server's process file and the lookup of the process it
// names.

#include <sys/types.h>

#include <memory>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"

namespace mirro::daemon {

inline constexpr const char* kPIDFile = "mirro.pid";
inline constexpr const char* kLogFile = "server.log";

// The whole file as a decimal number; anything else (a line feed included)
// fails.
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

}  // namespace mirro::daemon
