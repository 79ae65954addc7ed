// `mirro api start -d` and `mirro api stop` as a user runs them, in a
// folder of their own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "ppt_standin.hpp"
#include "qortest/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace mirro::testing;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) { return qortest::readFile(p.string()); }

// Gone, or a zombie nobody has reaped yet.
bool Ended(pid_t pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return Ended(pid);
}

// How long a process asked to end (or left without its record) may take
// before it counts as not ending: an idle machine needs milliseconds.
constexpr std::chrono::milliseconds kEndCeiling = 30s;

pid_t PidInLine(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("Daemon started with PID (\\d+)")) ? std::stoi(m[1].str()) : -1;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = (dir_ / "standin.json").string();
    mirro::standin::WriteState(state_, nlohmann::json::object());
  }
  void TearDown() override {
    // Whatever a failing test left running (a FIFO left there is not read).
    if (!fs::is_regular_file(dir_ / "mirro.pid")) return;
    const std::string pid = Slurp(dir_ / "mirro.pid");
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && std::stoi(pid) > 0 &&
        Slurp("/proc/" + pid + "/cmdline").find("api") != std::string::npos)
      ::kill(std::stoi(pid), SIGKILL);
  }
  // A PID file left for the program to find: a FIFO, a symbolic link to
  // link, or a file with content.
  bool PlantPIDFile(bool fifo, const std::string& content, const fs::path& link = {}) {
    if (fifo) return ::mkfifo((dir_ / "mirro.pid").c_str(), 0644) == 0;
    if (!link.empty()) return ::symlink(link.c_str(), (dir_ / "mirro.pid").c_str()) == 0;
    std::ofstream(dir_ / "mirro.pid") << content;
    return true;
  }
  // A file a link in the PID file's place may lead to; its text must never
  // reach the output.
  fs::path Secret() {
    std::ofstream(dir_ / "secret") << kSecret;
    return dir_ / "secret";
  }
  static constexpr const char* kSecret = "root:x:0:0:SECRET";
  qortest::ProcessResult Mirro(const std::vector<std::string>& args) {
    return qortest::runProcess(MirroArgs(args), MirroOptions(dir_.string(), state_));
  }

  qortest::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string state_;
};

TEST_F(Daemon, StartsDetachedRecordsItselfAndStops) {
  const int port = qortest::freeLoopbackPort();
  const auto started = Mirro({"api", "start", "-d", "-p", std::to_string(port)});
  // The caller ends once the server listens, a fraction of a second on an
  // idle machine. One that waited on the server (its output, its end) would
  // be killed at the run's ceiling; one that missed the readiness report
  // would wait out the 20 s the start gives its server. The bound sits well
  // below both and far above a loaded machine's start.
  EXPECT_FALSE(started.timedOut) << "the caller waited on the server";
  EXPECT_LT(started.wallTime, 12s) << "the caller ends at once";
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const pid_t pid = PidInLine(started.err);
  ASSERT_GT(pid, 0) << started.err;
  EXPECT_TRUE(std::regex_search(started.err, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Daemon started")));
  EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));
  EXPECT_EQ(fs::status(dir_ / "mirro.pid").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Its own session, no terminal, input from the null device.
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_EQ(tty, "0");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  std::string cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_NE(cmdline.find(" api start --port " + std::to_string(port) + " "), std::string::npos) << cmdline;

  // It serves, and its log lines go to server.log (the line about a
  // request may land just after its answer).
  ASSERT_TRUE(WaitListening(port));
  const auto before = fs::file_size(dir_ / "server.log");
  EXPECT_EQ(Exchange(port, RawRequest("GET", "/nope")).status, 404);
  EXPECT_TRUE(qortest::waitUntil(
      [&] { return Slurp(dir_ / "server.log").find("Request Validation failed") != std::string::npos; }, kEndCeiling,
      20ms))
      << Slurp(dir_ / "server.log");
  EXPECT_GT(fs::file_size(dir_ / "server.log"), before);

  const auto again = Mirro({"api", "start", "-d", "-p", std::to_string(qortest::freeLoopbackPort())});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("Daemon is already running"), std::string::npos) << again.err;
  EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));

  const auto stopped = Mirro({"-v", "api", "stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
  EXPECT_NE(stopped.out.find(" INF Server stopped "), std::string::npos) << stopped.out;
  EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
  EXPECT_TRUE(WaitEnded(pid, kEndCeiling));
}

// Processes of the program that serve on that port, whatever their state.
int ServersOnPort(const std::string& port) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = Slurp(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" api start --port " + port + " ") != std::string::npos) ++count;
  }
  return count;
}

// A process that has ended, its number not yet given to another.
pid_t EndedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A process of another program that runs "api start" all the same, in a
// process group of its own so that its shell's child goes with it. It
// outlives any run of the test (which kills it): one that ended by itself
// during a slow run would pass for a process the stop had signalled.
pid_t ForeignServer() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", "sleep 3600; exit 0", "api", "start", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Until it runs the shell, the child's command line is the test's own.
  qortest::waitUntil(
      [pid] { return Slurp("/proc/" + std::to_string(pid) + "/cmdline").find("start") != std::string::npos; }, 30s);
  return pid;
}

// Kills and reaps a process group of the test's own, however the test ends.
struct KilledAtEnd {
  pid_t group;
  ~KilledAtEnd() {
    ::kill(-group, SIGKILL);
    ::waitpid(group, nullptr, 0);
  }
};

TEST_F(Daemon, StopSignalsNothingButOwnServerAndRemovesAStaleRecord) {
  // As the foreign server, it lives until the test kills it.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(sleeper, sleeper);
  const KilledAtEnd sleeperKilled{sleeper};
  const pid_t foreign = ForeignServer();
  const KilledAtEnd foreignKilled{foreign};
  struct Row {
    std::string name, content;
    std::string logged;
    bool stale = true;  // removed as naming no server of ours; else it stays
    bool fifo = false;
    fs::path link;  // the PID file is a symbolic link to this
  };
  const std::vector<Row> rows = {
      {"an unrelated process", std::to_string(sleeper), "is not a mirro server"},
      {"a trailing line feed", std::to_string(sleeper) + "\n",
       "parsing \"" + std::to_string(sleeper) + "\\n\": invalid syntax"},
      {"no number at all", "abc", "parsing \"abc\": invalid syntax"},
      {"another program that runs api start", std::to_string(foreign), "runs another program file", false},
      {"a symbolic link to a readable file", "", "open mirro.pid: not a regular file", true, false, Secret()},
      {"a dangling symbolic link", "", "open mirro.pid: not a regular file", true, false, dir_ / "gone"},
      {"the process group", "0", "names no single process"},
      {"every process", "-1", "names no single process"},
      {"no process", "999999999", "failed to get process"},
      {"a process that has ended", std::to_string(EndedProcess()), "find process"},
      {"a number past int that would be cut to the sleeper's", std::to_string((1LL << 32) + sleeper),
       "parsing \"" + std::to_string((1LL << 32) + sleeper) + "\": value out of range"},
      {"an empty file", "", "parsing \"\": invalid syntax"},
      {"a FIFO", "", "open mirro.pid: not a regular file", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PlantPIDFile(row.fifo, row.content, row.link));
    const auto o = Mirro({"api", "stop"});
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ((o.out + o.err).find(kSecret), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.out.find(row.stale ? "ERR no running server: removed the stale PID file"
                                   : "ERR failed to get daemon process"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(row.logged), std::string::npos) << o.out;
    EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / "mirro.pid")), !row.stale);
    if (!row.stale) {
      EXPECT_EQ(Slurp(dir_ / "mirro.pid"), row.content) << "the file stays";
    }
    fs::remove(dir_ / "mirro.pid");
  }
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper was not signalled";
  EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0) << "the other program was not signalled";
  EXPECT_EQ(Slurp(dir_ / "secret"), kSecret) << "only the link was removed";
}

// A start whose server cannot come up ends with the server's reason and exit
// code, and leaves no PID file that would lock the next start out.
TEST_F(Daemon, AStartThatCannotComeUpSaysWhyAndLeavesNoRecord) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  struct Row {
    std::string name, port;
    int exit;
    std::string said;  // on standard output (the exit line) or standard error
    bool fifoLog = false;
    // When set, the server never says it listens and the start is sent this
    // signal while it waits; deaf: the server ignores the terminate request.
    int interrupt = 0;
    bool deaf = false;
    fs::path logLink;       // server.log is a symbolic link to this
    bool hardLink = false;  // a hard link to it instead
  };
  // The program the start spawns is the one found on PATH by the name it was
  // run as; here a stand-in for a server that hangs before it listens.
  const fs::path slow = dir_ / "slow";
  auto interrupted = [&](const Row& row) {
    fs::create_directories(slow);
    std::ofstream(slow / "mirro") << "#!/bin/sh\n" << (row.deaf ? "trap '' TERM\n" : "") << "exec sleep 60\n";
    fs::permissions(slow / "mirro", fs::perms::owner_all);
    auto options = MirroOptions(dir_.string(), state_);
    options.env["PATH"] = slow.string() + ":" + std::getenv("PATH");
    qortest::BackgroundProcess start(
        {"/bin/bash", "-c", "exec -a mirro \"$0\" \"$@\"", MIRRO_BINARY, "api", "start", "-d", "-p", row.port},
        (dir_ / "start.out").string(), (dir_ / "start.err").string(), options);
    // The server is recorded just before the wait begins.
    pid_t server = -1;
    EXPECT_TRUE(qortest::waitUntil(
        [&] {
          const std::string text = Slurp(dir_ / "mirro.pid");
          if (!text.empty()) server = std::stoi(text);
          return server > 0;
        },
        30s, 20ms));
    ::kill(start.pid(), row.interrupt);
    // Ended at once, or 2 s on for a server deaf to the request; a wait that
    // went on would end only at the 20 s the start gives its server, with
    // another reason than the one each row expects.
    EXPECT_TRUE(qortest::waitUntil([&] { return !start.running(); }, 15s, 20ms)) << "the wait went on";
    qortest::ProcessResult o;
    o.exitCode = start.stop(SIGKILL, 1s);
    o.out = start.readOut();
    o.err = start.readErr();
    EXPECT_TRUE(server > 0 && Ended(server)) << "the server was ended and reaped";
    return o;
  };
  const std::vector<Row> rows = {
      {"the port in use", port, 2,
       "exit (2): port is already bound:listen tcp :" + port + ": bind: address already in use\n"},
      {"a port that is no number", "abc", 3, "exit (3): port is invalid:listen tcp: lookup tcp/abc: unknown port\n"},
      {"a FIFO as the log file", std::to_string(qortest::freeLoopbackPort()), 1,
       "Failed to open log file: open server.log: not a regular file\n", true},
      {"a terminate request while the server comes up", std::to_string(qortest::freeLoopbackPort()), 1,
       "exit (1): interrupted before the server reported listening", false, SIGTERM},
      {"Ctrl-C while a server deaf to terminate requests comes up", std::to_string(qortest::freeLoopbackPort()), 1,
       "exit (1): interrupted before the server reported listening", false, SIGINT, true},
      {"the log file a symbolic link to a file", std::to_string(qortest::freeLoopbackPort()), 1,
       "Failed to open log file: open server.log: a symbolic link, refused", false, 0, false, Secret()},
      {"the log file a dangling symbolic link", std::to_string(qortest::freeLoopbackPort()), 1,
       "Failed to open log file: open server.log: a symbolic link, refused", false, 0, false, dir_ / "made"},
      {"the log file a hard link to another file", std::to_string(qortest::freeLoopbackPort()), 1,
       "Failed to open log file: open server.log: a file of more than one link, refused", false, 0, false, Secret(),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fifoLog) {
      ASSERT_EQ(::mkfifo((dir_ / "server.log").c_str(), 0644), 0);
    }
    if (row.hardLink) {
      ASSERT_EQ(::link(row.logLink.c_str(), (dir_ / "server.log").c_str()), 0);
    } else if (!row.logLink.empty()) {
      ASSERT_EQ(::symlink(row.logLink.c_str(), (dir_ / "server.log").c_str()), 0);
    }
    const auto o = row.interrupt ? interrupted(row) : Mirro({"api", "start", "-d", "-p", row.port});
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitCode, row.exit) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(row.said), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.err.find("Daemon started"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
    if (!row.logLink.empty()) {
      // Nothing written through the link, nothing made where it points, no
      // server spawned.
      EXPECT_EQ(fs::is_symlink(dir_ / "server.log"), !row.hardLink);
      if (row.logLink == dir_ / "secret") {
        EXPECT_EQ(Slurp(row.logLink), kSecret);
      } else {
        EXPECT_FALSE(fs::exists(row.logLink));
      }
      EXPECT_EQ(ServersOnPort(row.port), 0);
    }
    fs::remove(dir_ / "server.log");
  }
  ::close(taken);
}

// A PID file that names no running server of ours does not lock a start out.
TEST_F(Daemon, AStaleRecordIsReplacedByTheNextStart) {
  struct Row {
    std::string name, content;
    bool fifo = false;
    fs::path link;  // the PID file is a symbolic link to this
  };
  const std::vector<Row> rows = {
      {"an empty file", ""},
      {"a process that has ended", std::to_string(EndedProcess())},
      {"a number out of range", "4294967297"},
      {"a FIFO", "", true},
      {"no number at all", "abc"},
      {"a trailing line feed", "123\n"},
      {"a symbolic link to a readable file", "", false, Secret()},
      {"a dangling symbolic link", "", false, dir_ / "gone"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PlantPIDFile(row.fifo, row.content, row.link));
    const int port = qortest::freeLoopbackPort();
    const auto started = Mirro({"api", "start", "-d", "-p", std::to_string(port)});
    EXPECT_FALSE(started.timedOut);
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_NE(started.err.find("Removed stale PID file: "), std::string::npos) << started.err;
    EXPECT_EQ((started.out + started.err).find(kSecret), std::string::npos) << started.err;
    EXPECT_FALSE(fs::is_symlink(dir_ / "mirro.pid"));
    const pid_t pid = PidInLine(started.err);
    ASSERT_GT(pid, 0) << started.err;
    EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));
    // Said to be started once it listens.
    EXPECT_EQ(Exchange(port, RawRequest("GET", "/health")).status, 200);
    const auto stopped = Mirro({"-v", "api", "stop"});
    EXPECT_NE(stopped.out.find(" INF Server stopped "), std::string::npos) << stopped.out;
    EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
    EXPECT_TRUE(WaitEnded(pid, kEndCeiling));
  }
  EXPECT_EQ(Slurp(dir_ / "secret"), kSecret) << "only the link was removed";
}

// A server started by another copy of the program (installed beside a build,
// renamed, reinstalled elsewhere) is still a running server to every start:
// no second one starts beside it. Stop signals only a copy of this program
// under its own name.
TEST_F(Daemon, AServerOfAnotherCopyOfTheProgram) {
  struct Row {
    std::string name;
    fs::path copy;
    bool stoppedByThisOne;
  };
  const std::vector<Row> rows = {
      {"a renamed copy", dir_ / "renamed" / "mirro2", false},
      {"a copy under the same name elsewhere", dir_ / "installed" / "mirro", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_directories(row.copy.parent_path());
    fs::copy_file(MIRRO_BINARY, row.copy);
    fs::permissions(row.copy, fs::perms::owner_all);
    const int port = qortest::freeLoopbackPort();
    const auto options = MirroOptions(dir_.string(), state_);
    const auto started =
        qortest::runProcess({row.copy.string(), "api", "start", "-d", "-p", std::to_string(port)}, options);
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    const pid_t pid = PidInLine(started.err);
    ASSERT_GT(pid, 0) << started.err;

    const auto second = Mirro({"api", "start", "-d", "-p", std::to_string(qortest::freeLoopbackPort())});
    EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("Daemon is already running"), std::string::npos) << second.err;
    EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));

    const auto stopped = Mirro({"-v", "api", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
    if (row.stoppedByThisOne) {
      EXPECT_NE(stopped.out.find(" INF Server stopped "), std::string::npos) << stopped.out;
    } else {
      EXPECT_NE(stopped.out.find("ERR failed to get daemon process error=failed to get process: server process " +
                                 std::to_string(pid) + " runs another program file, \"" + row.copy.string() + "\""),
                std::string::npos)
          << stopped.out;
      EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid)) << "the file stays";
      EXPECT_EQ(Exchange(port, RawRequest("GET", "/health")).status, 200) << "the server was not signalled";
      // Its own copy stops it.
      const auto own = qortest::runProcess({row.copy.string(), "-v", "api", "stop"}, options);
      EXPECT_NE(own.out.find(" INF Server stopped "), std::string::npos) << own.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
    EXPECT_TRUE(WaitEnded(pid, kEndCeiling));
  }
}

// The PID file of another folder's server, copied here, names no server of
// this folder: stop here leaves that server running and says why, and a
// start here starts this folder's own server.
TEST_F(Daemon, APIDFileNamingAnotherFoldersServer) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  const auto inOther = [&](const std::vector<std::string>& args) {
    return qortest::runProcess(MirroArgs(args), MirroOptions(other.string(), state_));
  };
  const int otherPort = qortest::freeLoopbackPort();
  const auto started = inOther({"api", "start", "-d", "-p", std::to_string(otherPort)});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const pid_t otherPid = PidInLine(started.err);
  ASSERT_GT(otherPid, 0) << started.err;
  const std::string why = "server process " + std::to_string(otherPid) + " runs in another working folder, \"" +
                          fs::canonical(other).string() + "\"";

  fs::copy_file(other / "mirro.pid", dir_ / "mirro.pid");
  const auto stopped = Mirro({"api", "stop"});
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_NE(stopped.out.find("ERR no running server: removed the stale PID file"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find(why), std::string::npos) << stopped.out;
  EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
  EXPECT_EQ(Exchange(otherPort, RawRequest("GET", "/health")).status, 200) << "the other server was not signalled";

  fs::copy_file(other / "mirro.pid", dir_ / "mirro.pid");
  const int port = qortest::freeLoopbackPort();
  const auto mine = Mirro({"api", "start", "-d", "-p", std::to_string(port)});
  ASSERT_EQ(mine.exitCode, 0) << mine.err;
  EXPECT_NE(mine.err.find("Removed stale PID file: "), std::string::npos) << mine.err;
  EXPECT_NE(mine.err.find(why), std::string::npos) << mine.err;
  const pid_t pid = PidInLine(mine.err);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, otherPid);
  EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));
  EXPECT_EQ(Exchange(port, RawRequest("GET", "/health")).status, 200);

  // Each folder's stop ends its own server alone.
  const auto stopMine = Mirro({"-v", "api", "stop"});
  EXPECT_NE(stopMine.out.find(" INF Server stopped "), std::string::npos) << stopMine.out;
  EXPECT_TRUE(WaitEnded(pid, kEndCeiling));
  EXPECT_FALSE(Ended(otherPid));
  EXPECT_EQ(Exchange(otherPort, RawRequest("GET", "/health")).status, 200);
  const auto stopOther = inOther({"-v", "api", "stop"});
  EXPECT_NE(stopOther.out.find(" INF Server stopped "), std::string::npos) << stopOther.out;
  EXPECT_TRUE(WaitEnded(otherPid, kEndCeiling));
}

// Only a descriptor above the standard streams can be the readiness
// channel: a standard stream named there (here a socket, as a daemon start's
// channel is) is neither written to nor closed, and keeps its own use.
TEST_F(Daemon, AReadinessChannelOnAStandardStreamIsRefused) {
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int out = ::open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open((dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int streams[3] = {fd == 0 ? pair[1] : -1, fd == 1 ? pair[1] : out, fd == 2 ? pair[1] : err};
    auto options = MirroOptions(dir_.string(), state_);
    options.env["MIRRO_READY_FD"] = std::to_string(fd);
    const int port = qortest::freeLoopbackPort();
    qortest::BackgroundProcess server(MirroArgs({"-v", "api", "start", "-p", std::to_string(port)}), streams[0],
                                      streams[1], streams[2], options);
    ::close(pair[1]);
    ::close(out);
    ::close(err);
    ASSERT_TRUE(WaitListening(port));
    // Answers carry nothing but themselves, on connections of their own.
    for (int i = 0; i < 3; ++i) {
      const int client = Connect(port);
      ASSERT_TRUE(qortest::sendAll(client, RawRequest("GET", "/mirro/api/v1/ppt/health")));
      const std::string raw = qortest::readUntilClosed(client, 30s);
      ::close(client);
      EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 300);
    }
    // The stream is still the server's: not closed, no readiness word on it.
    std::string got;
    bool closed = false;
    if (fd != 0) {
      ASSERT_TRUE(qortest::waitUntil(
          [&] {
            char buf[4096];
            const ssize_t n = ::recv(pair[0], buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) closed = true;
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
            return closed || got.find(fd == 1 ? "request responded" : "names a standard stream") != std::string::npos;
          },
          30s, 20ms))
          << got;
      EXPECT_FALSE(closed);
      EXPECT_NE(got.rfind("R", 0), 0u) << got.substr(0, 100);
    }
    const std::string said = fd == 2 ? got : Slurp(dir_ / "err.log");
    EXPECT_NE(said.find("MIRRO_READY_FD=" + std::to_string(fd) + " names a standard stream: no readiness is reported"),
              std::string::npos)
        << said;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM, 30s), 0);
    ::close(pair[0]);
  }
}

TEST_F(Daemon, AFailedRecordEndsTheServerItStarted) {
  // No file may grow: the PID file is made but its number cannot be written.
  // The output comes back through pipes, which the limit does not touch.
  const auto o = qortest::runProcess({"sh", "-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", MIRRO_BINARY, "api",
                                      "start", "-d", "-p", std::to_string(qortest::freeLoopbackPort())},
                                     MirroOptions(dir_.string(), state_));
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.err.find("Failed to write PID file: write mirro.pid: file too large"), std::string::npos) << o.err;
  const pid_t pid = PidInLine(o.err);
  ASSERT_GT(pid, 0) << o.err;
  EXPECT_TRUE(WaitEnded(pid, kEndCeiling)) << "the unrecorded server was ended";
  EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
}

}  // namespace
