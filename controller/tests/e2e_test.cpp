// Table rows name only the columns they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Runs the built program as a subprocess against the stand-in, the way a
// user or the companion application would.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/cli/root.hpp"
#include "ppt_standin.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out, err;
};

std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra, bool installed, const std::string& state) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key == mirro::standin::kStateEnv || key == "NO_COLOR" || key == "TERM" || extra.count(key)) continue;
    env.push_back(kv);
  }
  if (installed) env.push_back(std::string(mirro::standin::kStateEnv) + "=" + state);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

[[noreturn]] void Exec(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  std::vector<char*> argv{const_cast<char*>(MIRRO_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(MIRRO_BINARY, argv.data(), envp.data());
  ::_exit(127);
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Outcome RunPipe(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    Exec(args, env, cwd);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 20000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  o.code = Wait(pid);
  return o;
}

// Standard output and error both on a terminal; the terminal's line
// endings are turned back into plain line feeds.
Outcome RunPty(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) Exec(args, env, cwd);
  Outcome o;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
  ::close(master);
  o.code = Wait(pid);
  for (size_t p; (p = o.out.find("\r\n")) != std::string::npos;) o.out.replace(p, 2, "\n");
  return o;
}

struct Row {
  std::string name;
  std::vector<std::string> args;
  int exit = 0;
  std::optional<std::string> out;          // exact standard output
  std::vector<std::string> outHas;         // pieces standard output must hold
  std::string errStart;                    // standard error starts with this; empty: no error output
  std::vector<std::string> calls;          // reached the stand-in during this row
  std::vector<std::string> noCalls;        // did not
  bool installed = true;
  std::map<std::string, std::string> env;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirro-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    state_ = (dir_ / "standin.json").string();
    std::ofstream(dir_ / "deck.pptx") << "slides=3\n";
    for (const char* f : {"talk.PPTX", "deck.ppt.bak", "notes.txt"}) std::ofstream(dir_ / f) << "x";
    fs::create_directories(dir_ / "folder.pptx");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Sub(std::string s) const {
    for (size_t p; (p = s.find("{D}")) != std::string::npos;) s.replace(p, 3, dir_.string());
    return s;
  }

  fs::path dir_;
  std::string state_;
};

std::string ExitLine(int code, const std::string& text) { return "exit (" + std::to_string(code) + "): " + text + "\n"; }

TEST_F(EndToEnd, CommandTable) {
  const std::string version = std::string("mirro version ") + mirro::cli::buildVersionText() + "\n";
  const std::string usageErr = "Error: ";
  const std::vector<Row> rows = {
      {"no arguments: help", {}, 0, std::nullopt,
       {"Presents a powerpoint file directly from cli. Supports MacOs and Windows", "Available Commands:", "  open ",
        "  health ", "-v, --verbose", "--version"}},
      {"health alone: its help", {"health"}, 0, std::nullopt, {"HealthCheck for PPT App and the file", "  app ", "  file "}},
      {"help command", {"help", "open"}, 0, std::nullopt, {"mirro open [yourpresentation.ppt(x) path]", "mirro open yourfolder/awesome.pptx"}},
      {"help flag", {"next", "--help"}, 0, std::nullopt, {"mirro next [yourpresentation.ppt(x) path]"}},
      {"version", {"--version"}, 0, version},
      {"unknown command", {"bogus"}, 1, ExitLine(1, "unknown command \"bogus\" for \"mirro\""), {},
       "Error: unknown command \"bogus\" for \"mirro\"\nUsage:\n"},
      {"unknown flag", {"get", "--bogus", "deck.pptx"}, 1, ExitLine(1, "unknown flag: --bogus"), {}, "Error: unknown flag: --bogus\n"},
      {"open without a path", {"open"}, 1, ExitLine(1, "exactly 1 argument is required"), {},
       "Error: exactly 1 argument is required\nUsage:\n  mirro open [flags]\n"},
      {"open with two paths", {"open", "deck.pptx", "deck.pptx"}, 1, ExitLine(1, "exactly 1 argument is required"), {}, usageErr},
      {"extension case counts", {"open", "talk.PPTX"}, 7, ExitLine(7, "file extension not supported"), {}, usageErr},
      {"last extension counts", {"open", "deck.ppt.bak"}, 7, ExitLine(7, "file extension not supported"), {}, usageErr},
      {"missing file", {"open", "missing.pptx"}, 4, ExitLine(4, "file not found"), {}, usageErr, {}, {"start"}},
      {"folder", {"close", "{D}/folder.pptx"}, 9, ExitLine(9, "path is a directory, not a file"), {}, usageErr},
      {"through a regular file", {"next", "notes.txt/deck.pptx"}, 1,
       ExitLine(1, "error checking file \"notes.txt/deck.pptx\": stat notes.txt/deck.pptx: not a directory"), {}, usageErr},
      {"installed", {"health", "app"}, 0, "status: true\n", {}, "", {"start"}},
      {"not installed", {"health", "app"}, 8, std::nullopt,
       {"ERR Failed to execute command error=powerpoint is not installed action=HealthCheckCommand",
        "\n" + ExitLine(8, "powerpoint is not installed")},
       "Error: powerpoint is not installed\n", {}, {}, false, {{"NO_COLOR", "1"}}},
      {"app takes no argument", {"health", "app", "x"}, 1, ExitLine(1, "unknown command \"x\" for \"mirro health app\""), {}, usageErr},
      {"file present", {"health", "file", "deck.pptx"}, 0, "status: true\n"},
      {"file missing", {"health", "file", "gone.pptx"}, 0, "status: false\n"},
      {"file needs one argument", {"health", "file"}, 1, ExitLine(1, "accepts 1 arg(s), received 0"), {}, usageErr},
      {"file with an empty path", {"health", "file", ""}, 1,
       "Error sanitizing file path: file path cannot be empty\n" +
           ExitLine(1, "no actions available: the presentation path was not set"),
       {}, usageErr},
      {"api alone", {"api"}, 0, ""},
      {"api start with two arguments", {"api", "start", "a", "b"}, 1, ExitLine(1, "accepts at most 1 arg(s), received 2"), {},
       "Error: accepts at most 1 arg(s), received 2\nUsage:\n  mirro api start [flags]\n"},
      {"api start on a port that is no number", {"api", "start", "-p", "abc"}, 3, std::nullopt,
       {ExitLine(3, "port is invalid:listen tcp: lookup tcp/abc: unknown port")}, usageErr},
      {"api stop without a server", {"api", "stop"}, 0, std::nullopt,
       {"ERR failed to get daemon process error=failed to read PID file: open mirro.pid: no such file or directory"}, "",
       {}, {}, true, {{"NO_COLOR", "1"}}},
      // One session across processes sharing the stand-in's state.
      // Action failures are error lines of the logger, shown even without -v.
      {"get before open", {"get", "deck.pptx"}, 1, std::nullopt,
       {"ERR Failed to execute command error=no presentation is open action=GetInfoCommand", ExitLine(1, "no presentation is open")},
       usageErr, {"attach"}, {}, true, {{"NO_COLOR", "1"}}},
      {"open", {"open", "deck.pptx"}, 0, "PowerPoint Slide Show - [deck.pptx]\n", {}, "",
       {"attach", "put Application.Visible=1", "call Presentations.Open({D}/deck.pptx)", "put SlideShowSettings.ShowType=3",
        "call SlideShowSettings.Run()"},
       {"start"}},
      {"get is quiet without -v", {"get", "deck.pptx"}, 0, ""},
      {"get -v shows the view", {"-v", "get", "deck.pptx"}, 0, std::nullopt,
       {" INF cmd output ", "\"CurrentSlideNumber\":1", "\"IsFirstSlide\":true", "\"FilePath\":\"{D}/deck.pptx\"",
        "app_env=dev", " TRC application initialized actions "},
       "", {}, {}, true, {{"NO_COLOR", "1"}}},
      {"next to 2", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next to the last", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next to the black screen", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next past the end: still 0", {"next", "deck.pptx"}, 0, "", {}, "", {}, {"call SlideShowView.Next()"}},
      {"previous", {"previous", "{D}/deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Previous()"}},
      {"get -v on the last slide", {"--verbose", "get", "deck.pptx"}, 0, std::nullopt,
       {"\"CurrentSlideNumber\":3", "\"IsLastSlide\":true", "\"EndingSlide\":3"}, "", {}, {}, true, {{"NO_COLOR", "1"}}},
      {"close", {"close", "deck.pptx"}, 0, "", {}, "",
       {"call SlideShowView.Exit()", "call Presentation.Save()", "call Presentation.Close()", "call Application.Quit()"}},
      {"close again", {"close", "deck.pptx"}, 1, std::nullopt,
       {"\x1b[31mERR\x1b[0m Failed to execute command", "\n" + ExitLine(1, "no presentation is open")}, usageErr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args;
    for (const auto& a : row.args) args.push_back(Sub(a));
    mirro::standin::ClearCalls(state_);
    const Outcome o = RunPipe(args, ChildEnv(row.env, row.installed, state_), dir_.string());
    EXPECT_EQ(o.code, row.exit);
    if (row.out) {
      EXPECT_EQ(o.out, Sub(*row.out));
    }
    for (const auto& piece : row.outHas) EXPECT_NE(o.out.find(Sub(piece)), std::string::npos) << piece << "\n" << o.out;
    if (row.errStart.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_TRUE(o.err.starts_with(row.errStart)) << o.err;
    }
    const auto calls = mirro::standin::ReadCalls(state_);
    for (const auto& c : row.calls) EXPECT_NE(std::find(calls.begin(), calls.end(), Sub(c)), calls.end()) << c;
    for (const auto& c : row.noCalls) EXPECT_EQ(std::find(calls.begin(), calls.end(), Sub(c)), calls.end()) << c;
  }
}

TEST_F(EndToEnd, ExitLineIsRedOnlyOnATerminalWithColourAllowed) {
  const std::vector<std::string> args = {"open", "talk.PPTX"};
  const std::string red = "exit (7): \x1b[31mfile extension not supported\x1b[0m\n";
  const std::string plain = ExitLine(7, "file extension not supported");

  Outcome o = RunPty(args, ChildEnv({}, true, state_), dir_.string());
  EXPECT_EQ(o.code, 7);
  EXPECT_NE(o.out.find(red), std::string::npos) << o.out;
  for (const auto& env : {std::map<std::string, std::string>{{"NO_COLOR", "1"}}, {{"TERM", "dumb"}}}) {
    o = RunPty(args, ChildEnv(env, true, state_), dir_.string());
    EXPECT_EQ(o.code, 7);
    EXPECT_NE(o.out.find(plain), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\x1b[31m"), std::string::npos);
  }
  o = RunPipe(args, ChildEnv({}, true, state_), dir_.string());
  EXPECT_EQ(o.out, plain);
}

}  // namespace
