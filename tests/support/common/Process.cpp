/*
 * Starts child processes for the tests, waits for them and collects what they print, with small
 * helpers for temporary folders, files and loopback ports. Both ways of starting build an Exec in
 * the parent, fork, let the child go through execChild() and the parent through giveOwnGroup().
 * runProcess() then reads the output until it ends or the deadline passes, and reaps the child. A
 * BackgroundProcess keeps the id in child until running() or stop() reaps it; from then on child
 * is -1 and status holds the result, so no later signal can reach a reused id.
 */
#include "qortest/Process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qortest {
namespace {

using Clock = std::chrono::steady_clock;

// Lays the changes over the parent's environment. An empty value removes the variable, so the
// changes cannot make one that is set but empty.
std::vector<std::string> buildEnvironment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [key, value] : changes) {
    if (value.empty()) merged.erase(key);
    else merged[key] = value;
  }
  std::vector<std::string> out;
  for (auto& [key, value] : merged) out.push_back(key + "=" + value);
  return out;
}

// A bare name is looked up on PATH here, in the parent, so that the child
// only has to exec.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // This is the parent's PATH; one set in options.env reaches the child but not this search.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    std::string candidate = std::string(dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Everything the child needs is prepared before fork: only async-signal-safe
// calls happen in between fork and exec.
struct Exec {
  std::vector<std::string> args, env;
  std::vector<char*> argp, envp;
  Exec(const std::vector<std::string>& argv, const ProcessOptions& options)
      : args(argv), env(buildEnvironment(options.env)) {
    if (args.empty()) throw std::runtime_error("no program");
    args[0] = findProgram(args[0]);
    // The pointers lead into args and env, so neither may change afterwards, and a copied Exec
    // would point into its source.
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

[[noreturn]] void execChild(Exec& exec, const ProcessOptions& options, int in, int out, int err) {
  // A terminal becomes the controlling one of a session of the child's own;
  // otherwise the child only gets a process group, for the timeout's kill.
  if (options.terminal) {
    // Only a session leader without a terminal can take one, so setsid() comes before TIOCSCTTY.
    setsid();
    ioctl(out, TIOCSCTTY, 0);
  } else {
    setpgid(0, 0);
  }
  // The copies that dup2() makes stay open across exec, while the close-on-exec originals vanish.
  if (in >= 0) dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
  execve(exec.argp[0], exec.argp.data(), exec.envp.data());
  _exit(127);
}

// The parent makes the group as well: a kill of the group that comes before
// the child has run its own setpgid would otherwise find no group and leave
// the child running. A child with a terminal makes a session instead, which
// it cannot while it leads a group.
void giveOwnGroup(pid_t pid, const ProcessOptions& options) {
  if (pid > 0 && !options.terminal) setpgid(pid, pid);
}

// A signal is reported the way shells do, as 128 plus its number: SIGKILL, 9, gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Exec exec(argv, options);
  int inPipe[2], outPipe[2], errPipe[2];
  if (options.terminal) {
    // One pair serves all three: the child's side, and the side read here.
    termios raw{};
    // Raw mode keeps the terminal from echoing input into the output and from turning "\n" into
    // "\r\n".
    cfmakeraw(&raw);
    if (openpty(&outPipe[0], &outPipe[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    for (int fd : {outPipe[0], outPipe[1]}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    inPipe[0] = errPipe[1] = outPipe[1];
    // A second descriptor of the side read here, so that the common close of inPipe[1] below
    // leaves outPipe[0] open.
    inPipe[1] = fcntl(outPipe[0], F_DUPFD_CLOEXEC, 0);
    errPipe[0] = -1;
  } else if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) execChild(exec, options, inPipe[0], outPipe[1], errPipe[1]);
  giveOwnGroup(pid, options);
  // While the parent holds a copy of the child's end, the read side never reports the end. With a
  // terminal, inPipe[0] and errPipe[1] are this same descriptor and must not be closed twice.
  close(outPipe[1]);
  if (!options.terminal) {
    close(inPipe[0]);
    close(errPipe[1]);
  }
  // A child that exits before it reads its input would otherwise kill the test with SIGPIPE; now
  // the write fails. The setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (!options.standardInput.empty())
    (void)!write(inPipe[1], options.standardInput.data(), options.standardInput.size());
  close(inPipe[1]);

  ProcessResult result;
  const auto deadline = started + options.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams still open. With a terminal both outputs arrive in result.out and fds[1] is
  // -1, which poll() passes over.
  int open = options.terminal ? 1 : 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      // The negative id reaches the whole group, so helpers started by the child die too unless
      // they have moved to another group.
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      // A terminal whose child side is closed fails with EIO instead of returning 0, so an error
      // counts as the end too.
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = decodeStatus(status);
  result.wallTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& outFile,
                                     const std::string& errFile, const ProcessOptions& options)
    : outPath(outFile), errPath(errFile) {
  Exec exec(argv, options);
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open output files");
  child = fork();
  if (child == 0) execChild(exec, options, in, out, err);
  giveOwnGroup(child, options);
  close(out);
  close(err);
  close(in);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept { *this = std::move(other); }

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    if (child > 0) stop();
    child = other.child;
    status = other.status;
    outPath = std::move(other.outPath);
    errPath = std::move(other.errPath);
    // Keeps the destructor of other from stopping the child that has just moved.
    other.child = -1;
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() {
  if (child > 0) stop();
}

// in, out and err stay the caller's to close; a negative in is replaced by /dev/null, which is
// closed here.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, int in, int out, int err,
                                     const ProcessOptions& options) {
  Exec exec(argv, options);
  const int null = in < 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (in < 0 && null < 0) throw std::runtime_error("cannot open /dev/null");
  child = fork();
  if (child == 0) execChild(exec, options, in < 0 ? null : in, out, err);
  giveOwnGroup(child, options);
  if (null >= 0) close(null);
}

bool BackgroundProcess::running() {
  if (child <= 0) return false;
  int s;
  pid_t r = waitpid(child, &s, WNOHANG);
  if (r == child) {
    status = s;
    child = -1;
    return false;
  }
  return true;
}

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool fromStderr) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if ((fromStderr ? readErr() : readOut()).find(text) != std::string::npos) return true;
    // The child may have written the text between the read above and its exit, so the file is read
    // once more.
    if (!running()) return (fromStderr ? readErr() : readOut()).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BackgroundProcess::readOut() const { return readFile(outPath); }
std::string BackgroundProcess::readErr() const { return readFile(errPath); }

// Signals the group, gives the child up to grace to end, then uses SIGKILL. Called again, or after
// running() has seen the exit, it sends nothing and returns the stored exit code.
int BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (child > 0) {
    kill(-child, signal);
    const auto deadline = Clock::now() + grace;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (child > 0) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      child = -1;
    }
  }
  return status >= 0 ? decodeStatus(status) : -1;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qortest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A destructor must not throw, hence the error code; remove_all() deletes links without
  // following them.
  std::filesystem::remove_all(dir, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

// A file that cannot be opened reads as empty, which threadWaitsIn() needs when a thread ends
// during its walk.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool threadWaitsIn(pid_t pid, const std::string& kernelFunction) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    if (readFile((task.path() / "wchan").string()) == kernelFunction) return true;
  }
  return false;
}

// Port 0 makes the kernel pick; the socket is closed before returning, so nothing reserves the
// port for the caller. HeldLoopbackPort keeps its own.
int freeLoopbackPort(bool udp) {
  int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  int port = ntohs(address.sin_port);
  close(fd);
  return port;
}

HeldLoopbackPort::HeldLoopbackPort(bool udp, Answer answer) {
  fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // Nothing calls accept(): connections complete in the kernel's queue and get no answer. A silent
  // UDP socket needs no more than its bind.
  if (made && answer == Answer::Silent && !udp) made = listen(fd, 8) == 0;
  // Connected to the discard port, a UDP socket is no match for datagrams
  // from anywhere else, which find the port closed; a TCP socket bound but
  // not listening refuses every connection.
  sockaddr_in peer = address;
  peer.sin_port = htons(9);
  if (made && answer == Answer::Closed && udp) made = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  if (!made) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no loopback port to hold");
  }
  number = ntohs(address.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (fd >= 0) close(fd);
}

BackgroundProcess runProgramNamed(const TempDir& dir, const std::string& name, int seconds) {
  const std::string program = dir.file(name);
  // A copy, not a link, because /proc/PID/exe shows the resolved path and the process would still
  // be called sleep. copy_file() throws when the name is already in dir.
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return BackgroundProcess({program, std::to_string(seconds)}, dir.file(name + ".out"), dir.file(name + ".err"));
}

}  // namespace qortest
