#include "internal/daemon/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mirro::daemon {
namespace {

Error SystemError(const std::string& op, const std::string& path, int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(op + (path.empty() ? "" : " " + path) + ": " + text);
}

std::string Exe(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  // A program file replaced since the process started still names itself.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string arg;
  for (char c : ss.str()) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  return args;
}

}  // namespace

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Error Process::Signal(int signal) const {
  if (::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) != 0) return SystemError("signal", "", errno);
  return {};
}

Result<int> GetPID(const std::string& pidFile) {
  std::ifstream in(pidFile, std::ios::binary);
  if (!in) return Errorf("failed to read PID file: %w", SystemError("open", pidFile, errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const bool digits =
      text.size() > i && text.size() - i <= 18 && text.find_first_not_of("0123456789", i) == std::string::npos;
  if (!digits)
    return Errorf("failed to parse PID: %w", Error::New("strconv.Atoi: parsing " + Quote(text) + ": invalid syntax"));
  return static_cast<int>(std::stoll(text));
}

bool IsThisProgramServing(pid_t pid) {
  const std::string self = Exe("/proc/self/exe");
  const std::string other = Exe("/proc/" + std::to_string(pid) + "/exe");
  if (self.empty() || other != self) return false;
  const auto args = CommandLine(pid);
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "api" && args[i + 1] == "start") return true;
  return false;
}

Result<std::shared_ptr<Process>> GetProcess(const std::string& pidFile) {
  auto [pid, err] = GetPID(pidFile);
  if (err) return err;
  // 0 and negative numbers name process groups, never one process.
  if (pid <= 0) return Errorf("failed to get process: %w", Errorf("process number %d names no single process", pid));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return Errorf("failed to get process: %w", SystemError("find process", std::to_string(pid), errno));
  auto process = std::make_shared<Process>(pid, pidfd);
  // The descriptor pins the process; now check what it is.
  if (Error probe = process->Signal(0)) return Errorf("failed to get process: %w", probe);
  if (!IsThisProgramServing(pid))
    return Errorf("failed to get process: %w", Errorf("process %d is not a mirro server", pid));
  return process;
}

Result<int> ReservePIDFile(const std::string& pidFile) {
  const int fd = ::open(pidFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", pidFile, errno);
  return fd;
}

Error WritePID(int fd, pid_t pid) {
  const std::string text = std::to_string(pid);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int code = errno;
  if (n != static_cast<ssize_t>(text.size())) return SystemError("write", kPIDFile, n < 0 ? code : EIO);
  if (::fsync(fd) != 0) return SystemError("sync", kPIDFile, errno);
  return {};
}

}  // namespace mirro::daemon
