#include "internal/daemon/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/text/text.hpp"

extern char** environ;

namespace mirro::daemon {
namespace {

// A PID is a few digits; a file longer than this holds no number we could use.
constexpr std::size_t kMaxPIDFileBytes = 64;

Error SystemError(const std::string& op, const std::string& path, int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(op + (path.empty() ? "" : " " + path) + ": " + text);
}

Error Stale(const Error& why) { return Error::Wrapping(why.Text(), {why, ErrStalePIDFile}); }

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

// None when the process's entry cannot be read at all.
std::optional<std::vector<std::string>> CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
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

bool ServesAPI(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "api" && args[i + 1] == "start") return true;
  return false;
}

// Reads at most limit bytes of a regular file without ever blocking on it.
Result<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit) {
  // Not through a symbolic link: the link would make this read (and quote in
  // a parse error) whatever file it points at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int code = errno;
    if (code == ELOOP) return Stale(Error::New("open " + path + ": not a regular file"));
    const Error err = SystemError("open", path, code);
    // A file that is there but cannot be read names nothing that could be stopped.
    return code == ENOENT ? err : Stale(err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Stale(Error::New("open " + path + ": not a regular file"));
  }
  std::string out;
  char buf[256];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error err = SystemError("read", path, errno);
      ::close(fd);
      return Stale(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether the program file behind link (a process's exe link), other as it
// reads, is this program's: the same path, the same file, or a copy under
// the same name (an installed copy beside a build, a reinstall elsewhere).
bool RunsThisProgram(const std::string& link, const std::string& other) {
  const std::string self = Exe("/proc/self/exe");
  if (other.empty()) return false;
  if (other == self) return true;
  // The links lead to the files themselves, even to one since deleted.
  struct stat mine {};
  struct stat theirs {};
  if (::stat("/proc/self/exe", &mine) == 0 && ::stat(link.c_str(), &theirs) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino)
    return true;
  return !self.empty() && std::filesystem::path(self).filename() == std::filesystem::path(other).filename();
}

// The working folder of the process when it is known to be another than
// this process's own; empty when it is the same or cannot be told (the
// process of another user).
std::string OtherFolder(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  struct stat theirs {};
  struct stat mine {};
  if (::stat(link.c_str(), &theirs) != 0 || ::stat(".", &mine) != 0) return {};
  if (theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino) return {};
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(unknown)");
}

// The program's own path as it was started.
std::string ProgramPath() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

}  // namespace

Process::~Process() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Error Process::Signal(int signal, int* code) const {
  const bool sent = ::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
  const int failure = sent ? 0 : errno;
  if (code) *code = failure;
  return sent ? Error() : SystemError("signal", "", failure);
}

Result<int> GetPID(const std::string& pidFile) {
  const auto read = ReadSmallRegularFile(pidFile, kMaxPIDFileBytes + 1);
  if (read.err) return Errorf("failed to read PID file: %w", read.err);
  const std::string& text = read.value;
  auto parseError = [&](const char* why) {
    return Error::New("strconv.Atoi: parsing " + Quote(text::Abbreviate(text)) + ": " + why);
  };
  // An empty file is what a start leaves when it dies before writing; one
  // that holds no number names no process either, and nothing else would
  // ever clear it.
  if (text.empty()) return Errorf("failed to parse PID: %w", Stale(parseError("invalid syntax")));
  const std::size_t first = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == first || text.find_first_not_of("0123456789", first) != std::string::npos)
    return Errorf("failed to parse PID: %w", Stale(parseError("invalid syntax")));
  // Digit by digit, so that no number is cut down to one that names another
  // process (4294967296 + N is not N).
  long long value = 0;
  for (std::size_t i = first; i < text.size(); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1)
      return Errorf("failed to parse PID: %w", Stale(parseError("value out of range")));
  }
  if (text[0] == '-') value = -value;
  if (value > INT_MAX || value < INT_MIN)
    return Errorf("failed to parse PID: %w", Stale(parseError("value out of range")));
  return static_cast<int>(value);
}

Result<std::shared_ptr<Process>> GetProcess(const std::string& pidFile) {
  auto [pid, err] = GetPID(pidFile);
  if (err) return err;
  // 0 and negative numbers name process groups, never one process.
  if (pid <= 0)
    return Errorf("failed to get process: %w", Stale(Errorf("process number %d names no single process", pid)));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int code = errno;
    const Error why = SystemError("find process", std::to_string(pid), code);
    return Errorf("failed to get process: %w", code == ESRCH ? Stale(why) : why);
  }
  auto process = std::make_shared<Process>(pidfd);
  // What the process runs is read first and the descriptor probed after: a
  // process still there then is the one that was read, its number not reused.
  const auto args = CommandLine(pid);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const std::string exe = Exe(link);
  const bool ours = RunsThisProgram(link, exe);
  const std::string cwd = OtherFolder(pid);
  int code = 0;
  const Error probe = process->Signal(0, &code);
  if (code == ESRCH) return Errorf("failed to get process: %w", Stale(probe));
  // Only a process that runs no server at all (the number since given to
  // another program), or the server of another folder, is left over. A server of another copy of the program
  // or of another user still runs: its file stays, it is not signalled, and
  // no second server may start beside it.
  if (!args) return Errorf("failed to get process: process %d cannot be inspected", pid);
  if (!ServesAPI(*args))
    return Errorf("failed to get process: %w", Stale(Errorf("process %d is not a mirro server", pid)));
  if (probe) return Errorf("failed to get process: server process %d cannot be signalled: %w", pid, probe);
  if (!ours) {
    if (exe.empty()) return Errorf("failed to get process: the program file of server process %d cannot be read", pid);
    return Errorf("failed to get process: server process %d runs another program file, %q", pid, exe);
  }
  // A server keeps its files in the folder it runs in: one of another folder
  // is that folder's server (its file copied here, say), never this one's.
  if (!cwd.empty())
    return Errorf("failed to get process: %w",
                  Stale(Errorf("server process %d runs in another working folder, %q", pid, cwd)));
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

void RemovePIDFileNaming(const std::string& pidFile, pid_t pid) {
  FolderLock lock;
  auto [recorded, err] = GetPID(pidFile);
  if (!err && recorded == (pid ? pid : ::getpid())) ::unlink(pidFile.c_str());
}

FolderLock::FolderLock() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // Without a lock (a folder that cannot be opened) the steps still run,
  // as they would on their own.
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> OpenLogFile(const std::string& path) {
  const Error notRegular = Error::New("open " + path + ": not a regular file");
  // Never through a symbolic link: the log would be appended to whatever
  // file the link names, or a dangling link's target made, anywhere.
  const Error link = Error::New("open " + path + ": a symbolic link, refused (the log is never written through one)");
  // A hard link is the same file under another name, elsewhere perhaps.
  const Error hardLink =
      Error::New("open " + path + ": a file of more than one link, refused (the log is never written through one)");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return link;
    if (!S_ISREG(st.st_mode)) return notRegular;
    if (st.st_nlink > 1) return hardLink;
  }
  // Non-blocking: a FIFO put in the file's place between the check and the
  // open must not hang the start; a link put there is not followed.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno == ELOOP ? link : SystemError("open", path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular;
  }
  // Linked between the check and the open: nothing has been written yet.
  if (st.st_nlink > 1) {
    ::close(fd);
    return hardLink;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<pid_t> SpawnServer(const std::string& port, int logFd, int channelFd) {
  // The descriptor the server finds its channel at.
  constexpr int kChannelFd = 3;
  const std::string program = ProgramPath();
  std::vector<std::string> args = {program, "api", "start", "--port", port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(Readiness::kEnv) + "=", 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(Readiness::kEnv) + "=" + std::to_string(kChannelFd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawn_file_actions_adddup2(&actions, channelFd, kChannelFd);
  // The server gets the three standard streams, its channel and nothing
  // else of ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signals this process blocks stay unblocked in the server.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  const int rc = program.find('/') == std::string::npos
                     ? posix_spawnp(&child, program.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return SystemError("fork/exec", program, rc);
  return child;
}

void EndChild(pid_t child, std::chrono::milliseconds grace) {
  ::kill(child, SIGTERM);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      ended = ready > 0;
      break;
    }
    ::close(pidfd);
  }
  if (!ended) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
}

std::shared_ptr<Readiness> Readiness::FromEnvironment(std::string* refused) {
  const char* value = std::getenv(kEnv);
  if (!value) return nullptr;
  const std::string text = value;
  ::unsetenv(kEnv);
  auto refuse = [&](const std::string& why) -> std::shared_ptr<Readiness> {
    if (refused) *refused = std::string(kEnv) + "=" + text::Abbreviate(text) + " " + why + ": no readiness is reported";
    return nullptr;
  };
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
    return refuse("names no descriptor");
  const int fd = std::stoi(text);
  // The channel is closed once the word is sent: a standard stream would
  // then be reused by the next connection, which would get the log lines.
  if (fd <= STDERR_FILENO) return refuse("names a standard stream");
  struct stat st {};
  // Only the socket a daemon start hands over; anything else is left alone.
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return refuse("names no socket");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<Readiness>(fd);
}

Readiness::~Readiness() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
std::mutex g_readinessMu;
}  // namespace

void Readiness::Send(const std::string& word) {
  std::lock_guard lock(g_readinessMu);
  if (fd_ < 0) return;
  for (std::size_t sent = 0; sent < word.size();) {
    // No SIGPIPE when the starter has gone: the word is simply lost.
    const ssize_t n = ::send(fd_, word.data() + sent, word.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd_);
  fd_ = -1;
}

void Readiness::Listening() { Send("R"); }

void Readiness::Failed(int exitCode, const std::string& text) { Send("F" + std::to_string(exitCode) + "\n" + text); }

Outcome AwaitReadiness(int fd, std::chrono::milliseconds timeout, int stopFd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string word;
  Outcome out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      out.kind = Outcome::Kind::TimedOut;
      break;
    }
    // poll skips an entry whose descriptor is negative.
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    if (ready > 0 && p[1].revents != 0) {
      out.kind = Outcome::Kind::Stopped;
      break;
    }
    if (ready > 0 && p[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ready < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && word.size() < 64 * 1024) {
      word.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n > 0) continue;
    // The other side has closed: the word is complete, or there is none.
    if (word == "R") {
      out.kind = Outcome::Kind::Listening;
    } else if (word.size() > 1 && word[0] == 'F') {
      out.kind = Outcome::Kind::Failed;
      const auto nl = word.find('\n');
      out.exitCode = std::atoi(word.substr(1, nl == std::string::npos ? std::string::npos : nl - 1).c_str());
      out.text = nl == std::string::npos ? "" : word.substr(nl + 1);
    } else {
      out.kind = Outcome::Kind::Ended;
    }
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace mirro::daemon
