// `mirro api start -d` and `mirro api stop` as a user runs them, in a
// folder of their own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "ppt_standin.hpp"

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
    // Whatever a failing test left running.
    const std::string pid = Slurp(dir_ / "mirro.pid");
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && std::stoi(pid) > 0 &&
        Slurp("/proc/" + pid + "/cmdline").find("api") != std::string::npos)
      ::kill(std::stoi(pid), SIGKILL);
  }
  qortest::ProcessResult Mirro(const std::vector<std::string>& args) {
    return qortest::runProcess(MirroArgs(args), MirroOptions(dir_.string(), state_));
  }

  qortest::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string state_;
};

TEST_F(Daemon, StartsDetachedRecordsItselfAndStops) {
  const int port = qortest::freeLoopbackPort();
  const auto t0 = std::chrono::steady_clock::now();
  const auto started = Mirro({"api", "start", "-d", "-p", std::to_string(port)});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the caller ends at once";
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

  // It serves, and its log lines go to server.log.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Connect(port) < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const auto before = fs::file_size(dir_ / "server.log");
  EXPECT_EQ(Exchange(port, RawRequest("GET", "/nope")).status, 404);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(fs::file_size(dir_ / "server.log"), before);
  EXPECT_NE(Slurp(dir_ / "server.log").find("Request Validation failed"), std::string::npos);

  const auto again = Mirro({"api", "start", "-d", "-p", std::to_string(qortest::freeLoopbackPort())});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("Daemon is already running"), std::string::npos) << again.err;
  EXPECT_EQ(Slurp(dir_ / "mirro.pid"), std::to_string(pid));

  const auto stopped = Mirro({"api", "stop"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.out;
  EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
  EXPECT_TRUE(WaitEnded(pid, 12s));
}

TEST_F(Daemon, StopSignalsNothingButOwnServer) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Row {
    std::string name, content, logged;
  };
  const std::vector<Row> rows = {
      {"an unrelated process", std::to_string(sleeper), "is not a mirro server"},
      {"a trailing line feed", std::to_string(sleeper) + "\n", "failed to parse PID"},
      {"the process group", "0", "names no single process"},
      {"every process", "-1", "names no single process"},
      {"no process", "999999999", "failed to get process"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(dir_ / "mirro.pid") << row.content;
    const auto o = Mirro({"api", "stop"});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_NE(o.out.find("ERR failed to get daemon process"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(row.logged), std::string::npos) << o.out;
    EXPECT_EQ(Slurp(dir_ / "mirro.pid"), row.content) << "the file stays";
  }
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0) << "the sleeper was not signalled";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  fs::remove(dir_ / "mirro.pid");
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
  EXPECT_TRUE(WaitEnded(pid, 5s)) << "the unrecorded server was ended";
  EXPECT_FALSE(fs::exists(dir_ / "mirro.pid"));
}

}  // namespace
