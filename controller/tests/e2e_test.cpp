// Table rows name only the columns they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Runs the built program as a subprocess against the stand-in, the way a
// user or the companion application would.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/cli/root.hpp"
#include "ppt_standin.hpp"
#include "qortest/Process.h"

namespace {

// The program as a user starts it: in dir, with the stand-in's state file
// (or none: not installed), colour variables only where a row sets them.
qortest::ProcessResult RunMirro(const std::vector<std::string>& args, const std::string& dir, const std::string& state,
                                bool installed = true, const std::map<std::string, std::string>& env = {},
                                bool terminal = false) {
  qortest::ProcessOptions options;
  // The empty strings are the defaults for a run. NO_COLOR and TERM are always listed, so the
  // settings of the shell that runs the tests are not what a row depends on.
  options.env = {{mirro::standin::kStateEnv, installed ? state : ""}, {"NO_COLOR", ""}, {"TERM", ""}};
  // Applied after the defaults so that a caller's value wins: {"NO_COLOR", "1"} replaces the empty
  // NO_COLOR and leaves TERM empty.
  for (const auto& [k, v] : env) options.env[k] = v;
  // Rows pass bare names such as deck.pptx, which resolve against this directory, while the
  // expected calls and log lines hold the full path under it.
  options.workingDirectory = dir;
  // A ceiling for a run that hangs: each ends within milliseconds on an idle machine.
  options.timeout = std::chrono::seconds(60);
  options.terminal = terminal;
  // The program comes first and each argument stays an element of its own, so names with control
  // bytes or an empty path need no quoting here.
  std::vector<std::string> argv{MIRRO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return qortest::runProcess(argv, options);
}

// One run of the program and what it must produce. Rows fill the fields by position, so a field
// added or moved in the middle shifts the columns of every row after that point. A row that needs
// a late column passes {} for the ones it skips.
struct Row {
  std::string name;
  std::vector<std::string> args;
  int exit = 0;
  // std::nullopt skips the comparison, whereas an empty string demands that nothing is printed.
  // "get is quiet without -v" relies on that difference.
  std::optional<std::string> out;    // exact standard output
  // Each piece is searched for on its own from the start of the output, so neither their order nor
  // what lies between them is checked.
  std::vector<std::string> outHas;   // pieces standard output must hold
  std::string errStart;              // standard error starts with this; empty: no error output
  // Entries are compared whole, and only their presence counts: a row does not notice a different
  // order, a repeat or an additional call.
  std::vector<std::string> calls;    // reached the stand-in during this row
  std::vector<std::string> noCalls;  // did not
  // When false, the program gets an empty state variable, but the table still clears and reads the
  // calls at the fixture's own path.
  bool installed = true;
  std::map<std::string, std::string> env;
};

// GoogleTest builds a new fixture for each test, so a test begins with its own directory and no
// state file. Runs within one test share both, which is what lets a presentation opened by one
// process be closed by a later one.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session rows count on exactly three slides: they step from 1 to 3, then to the black
    // screen, then past the end.
    dir_.write("deck.pptx", "slides=3\n");
    for (const char* f : {"talk.PPTX", "deck.ppt.bak", "notes.txt"}) dir_.write(f, "x");
    // The literal is split because a hex escape takes in every hex digit that follows; unsplit,
    // the c of "ck" would become part of the escape.
    dir_.write(
        "d\xff"
        "ck.pptx",
        "slides=3\n");
    // The folder carries an accepted extension, so the row that names it gets past the extension
    // check and fails for being a directory.
    std::filesystem::create_directories(dir_.file("folder.pptx"));
  }

  // Puts the test directory in place of each {D}, since its path is known only at run time. With
  // /tmp/a as the directory, "{D}/deck.pptx" becomes "/tmp/a/deck.pptx". The search restarts from
  // the beginning after each replacement, so it ends only because the directory's path does not
  // contain {D} itself.
  std::string Sub(std::string s) const {
    for (size_t p; (p = s.find("{D}")) != std::string::npos;) s.replace(p, 3, dir_.path());
    return s;
  }

  // Must stay declared before state_: members are initialised in declaration order, and state_
  // calls dir_.file().
  qortest::TempDir dir_;
  std::string state_ = dir_.file("standin.json");
};

// The closing line of a failed run without colour: code 7 with "file extension not supported"
// gives "exit (7): file extension not supported" and a newline.
std::string ExitLine(int code, const std::string& text) {
  return "exit (" + std::to_string(code) + "): " + text + "\n";
}

TEST_F(EndToEnd, CommandTable) {
  // Taken from the program's own function instead of a fixed text, so the row keeps matching when
  // the version changes.
  const std::string version = std::string("mirro version ") + mirro::cli::buildVersionText() + "\n";
  // The shortest prefix that proves an error was reported, for rows where the exact message is
  // already checked on standard output.
  const std::string usageErr = "Error: ";
  // Order matters from "get before open" on, because those rows continue one session. Open shows
  // slide 1, three nexts lead to 2, 3 and the black screen, the fourth makes no Next call, and
  // previous returns to 3, which the following get expects. A row that moves the slide show, put
  // in between, changes what the later ones see.
  const std::vector<Row> rows = {
      {"no arguments: help",
       {},
       0,
       std::nullopt,
       {"Presents a powerpoint file directly from cli. Supports MacOs and Windows", "Available Commands:", "  open ",
        "  health ", "-v, --verbose", "--version"}},
      {"health alone: its help",
       {"health"},
       0,
       std::nullopt,
       {"HealthCheck for PPT App and the file", "  app ", "  file "}},
      {"help command",
       {"help", "open"},
       0,
       std::nullopt,
       {"mirro open [yourpresentation.ppt(x) path]", "mirro open yourfolder/awesome.pptx"}},
      {"help flag", {"next", "--help"}, 0, std::nullopt, {"mirro next [yourpresentation.ppt(x) path]"}},
      {"version", {"--version"}, 0, version},
      {"unknown command",
       {"bogus"},
       1,
       ExitLine(1, "unknown command \"bogus\" for \"mirro\""),
       {},
       "Error: unknown command \"bogus\" for \"mirro\"\nUsage:\n"},
      {"unknown flag",
       {"get", "--bogus", "deck.pptx"},
       1,
       ExitLine(1, "unknown flag: --bogus"),
       {},
       "Error: unknown flag: --bogus\n"},
      {"open without a path",
       {"open"},
       1,
       ExitLine(1, "exactly 1 argument is required"),
       {},
       "Error: exactly 1 argument is required\nUsage:\n  mirro open [flags]\n"},
      {"open with two paths",
       {"open", "deck.pptx", "deck.pptx"},
       1,
       ExitLine(1, "exactly 1 argument is required"),
       {},
       usageErr},
      {"extension case counts", {"open", "talk.PPTX"}, 7, ExitLine(7, "file extension not supported"), {}, usageErr},
      {"last extension counts", {"open", "deck.ppt.bak"}, 7, ExitLine(7, "file extension not supported"), {}, usageErr},
      {"missing file", {"open", "missing.pptx"}, 4, ExitLine(4, "file not found"), {}, usageErr, {}, {"start"}},
      {"folder", {"close", "{D}/folder.pptx"}, 9, ExitLine(9, "path is a directory, not a file"), {}, usageErr},
      {"through a regular file",
       {"next", "notes.txt/deck.pptx"},
       1,
       ExitLine(1, "error checking file \"notes.txt/deck.pptx\": stat notes.txt/deck.pptx: not a directory"),
       {},
       usageErr},
      {"installed", {"health", "app"}, 0, "status: true\n", {}, "", {"start"}},
      {"not installed",
       {"health", "app"},
       8,
       std::nullopt,
       {"ERR Failed to execute command error=powerpoint is not installed action=HealthCheckCommand",
        "\n" + ExitLine(8, "powerpoint is not installed")},
       "Error: powerpoint is not installed\n",
       {},
       {},
       false,
       {{"NO_COLOR", "1"}}},
      {"app takes no argument",
       {"health", "app", "x"},
       1,
       ExitLine(1, "unknown command \"x\" for \"mirro health app\""),
       {},
       usageErr},
      {"file present", {"health", "file", "deck.pptx"}, 0, "status: true\n"},
      {"file missing", {"health", "file", "gone.pptx"}, 0, "status: false\n"},
      {"file needs one argument", {"health", "file"}, 1, ExitLine(1, "accepts 1 arg(s), received 0"), {}, usageErr},
      {"file with an empty path",
       {"health", "file", ""},
       1,
       "Error sanitizing file path: file path cannot be empty\n" +
           ExitLine(1, "no actions available: the presentation path was not set"),
       {},
       usageErr},
      {"control characters of a refused path are escaped",
       {"next",
        "notes.txt/\x1b[2J\x9b"
        "deck.pptx"},
       1,
       ExitLine(1,
                "error checking file \"notes.txt/\\x1b[2J\\x9bdeck.pptx\": stat notes.txt/\\x1b[2J\\x9bdeck.pptx: "
                "not a directory"),
       {},
       "Error: error checking file \"notes.txt/\\x1b[2J\\x9bdeck.pptx\": stat notes.txt/\\x1b[2J\\x9bdeck.pptx: "},
      // The application is handed the name as an automation string, in which
      // the byte that is not UTF-8 is replaced: it cannot open the file. With
      // -v the same outcome, and lines that hold only well-formed text.
      {"name not UTF-8",
       {"-v", "open",
        "d\xff"
        "ck.pptx"},
       1,
       std::nullopt,
       {"TRC Opening PowerPoint presentation: {D}/d\xef\xbf\xbd"
        "ck.pptx ",
        ExitLine(1,
                 "failed to open presentation: failed to open presentation: Exception occurred. "
                 "(Presentations.Open : PowerPoint couldn't open the file.)")},
       usageErr,
       {},
       {},
       true,
       {{"NO_COLOR", "1"}}},
      {"api alone", {"api"}, 0, ""},
      {"api start with two arguments",
       {"api", "start", "a", "b"},
       1,
       ExitLine(1, "accepts at most 1 arg(s), received 2"),
       {},
       "Error: accepts at most 1 arg(s), received 2\nUsage:\n  mirro api start [flags]\n"},
      {"api start on a port that is no number",
       {"api", "start", "-p", "abc"},
       3,
       std::nullopt,
       {ExitLine(3, "port is invalid:listen tcp: lookup tcp/abc: unknown port")},
       usageErr},
      {"api stop without a server",
       {"api", "stop"},
       0,
       std::nullopt,
       {"ERR failed to get daemon process error=failed to read PID file: open mirro.pid: no such file or directory"},
       "",
       {},
       {},
       true,
       {{"NO_COLOR", "1"}}},
      // One session across processes sharing the stand-in's state.
      // Action failures are error lines of the logger, shown even without -v.
      {"get before open",
       {"get", "deck.pptx"},
       1,
       std::nullopt,
       {"ERR Failed to execute command error=no presentation is open action=GetInfoCommand",
        ExitLine(1, "no presentation is open")},
       usageErr,
       {"attach"},
       {},
       true,
       {{"NO_COLOR", "1"}}},
      {"open",
       {"open", "deck.pptx"},
       0,
       "PowerPoint Slide Show - [deck.pptx]\n",
       {},
       "",
       {"attach", "put Application.Visible=1", "call Presentations.Open({D}/deck.pptx)",
        "put SlideShowSettings.ShowType=3", "call SlideShowSettings.Run()"},
       {"start"}},
      {"get is quiet without -v", {"get", "deck.pptx"}, 0, ""},
      {"get -v shows the view",
       {"-v", "get", "deck.pptx"},
       0,
       std::nullopt,
       {" INF cmd output ", "\"CurrentSlideNumber\":1", "\"IsFirstSlide\":true", "\"FilePath\":\"{D}/deck.pptx\"",
        "app_env=dev", " TRC application initialized actions "},
       "",
       {},
       {},
       true,
       {{"NO_COLOR", "1"}}},
      {"next to 2", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next to the last", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next to the black screen", {"next", "deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Next()"}},
      {"next past the end: still 0", {"next", "deck.pptx"}, 0, "", {}, "", {}, {"call SlideShowView.Next()"}},
      {"previous", {"previous", "{D}/deck.pptx"}, 0, "", {}, "", {"call SlideShowView.Previous()"}},
      {"get -v on the last slide",
       {"--verbose", "get", "deck.pptx"},
       0,
       std::nullopt,
       {"\"CurrentSlideNumber\":3", "\"IsLastSlide\":true", "\"EndingSlide\":3"},
       "",
       {},
       {},
       true,
       {{"NO_COLOR", "1"}}},
      {"close",
       {"close", "deck.pptx"},
       0,
       "",
       {},
       "",
       {"call SlideShowView.Exit()", "call Presentation.Save()", "call Presentation.Close()",
        "call Application.Quit()"}},
      {"close again",
       {"close", "deck.pptx"},
       1,
       std::nullopt,
       {" ERR Failed to execute command", "\n" + ExitLine(1, "no presentation is open")},
       usageErr},
  };
  for (const auto& row : rows) {
    // Adds the row's name to each failure reported in this pass. The checks are EXPECT, not
    // ASSERT, so one failing row does not stop the rest.
    SCOPED_TRACE(row.name);
    std::vector<std::string> args;
    for (const auto& a : row.args) args.push_back(Sub(a));
    // Drops the calls of earlier rows so that the lists below speak of this run alone. The open
    // presentation has to survive this, as the session rows build on it.
    mirro::standin::ClearCalls(state_);
    const auto o = RunMirro(args, dir_.path(), state_, row.installed, row.env);
    EXPECT_EQ(o.exitCode, row.exit);
    if (row.out) {
      EXPECT_EQ(o.out, Sub(*row.out));
    }
    for (const auto& piece : row.outHas) EXPECT_NE(o.out.find(Sub(piece)), std::string::npos) << piece << "\n" << o.out;
    // An empty prefix would match any text, so silence needs its own exact comparison.
    if (row.errStart.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      // errStart is compared as written, without Sub, so {D} cannot be used in that column.
      EXPECT_TRUE(o.err.starts_with(row.errStart)) << o.err;
    }
    const auto calls = mirro::standin::ReadCalls(state_);
    for (const auto& c : row.calls) EXPECT_NE(std::find(calls.begin(), calls.end(), Sub(c)), calls.end()) << c;
    // Shows that something was held back, not merely that the exit code was right: "next past the
    // end" exits with 0 like the other nexts and differs only in the missing call.
    for (const auto& c : row.noCalls) EXPECT_EQ(std::find(calls.begin(), calls.end(), Sub(c)), calls.end()) << c;
  }
}

// An existing but empty state file is a different case from an absent one, with which the other
// tests start. The run must fail with code 1, and the file must not be filled in on the way.
TEST_F(EndToEnd, AnEmptyStateFileFailsTheCallAndStaysAsItIs) {
  // The same path as state_, written before the program runs.
  dir_.write("standin.json", "");
  const auto o = RunMirro({"open", "deck.pptx"}, dir_.path(), state_);
  EXPECT_EQ(o.exitCode, 1);
  // Only the end is compared, since other output may come before the exit line.
  EXPECT_TRUE(o.out.ends_with(ExitLine(1,
                                       "error while verifying ppt installation: IsPptInstalled failed due to panic: "
                                       "stand-in: state file " +
                                           state_ + " is empty")))
      << o.out;
  EXPECT_EQ(qortest::readFile(state_), "");
  EXPECT_EQ(mirro::standin::ReadCalls(state_), std::vector<std::string>{});
}

// Runs one refused open four times, changing only the terminal and the environment. The first run
// has NO_COLOR and TERM set to empty strings and still expects red, so an empty value must not
// count as a ban on colour.
TEST_F(EndToEnd, ExitLineIsRedOnlyOnATerminalWithColourAllowed) {
  const std::vector<std::string> args = {"open", "talk.PPTX"};
  // Only the message lies between the colour codes; "exit (7): " stays uncoloured.
  const std::string red = "exit (7): \x1b[31mfile extension not supported\x1b[0m\n";
  const std::string plain = ExitLine(7, "file extension not supported");

  auto o = RunMirro(args, dir_.path(), state_, true, {}, /*terminal=*/true);
  EXPECT_EQ(o.exitCode, 7);
  EXPECT_NE(o.out.find(red), std::string::npos) << o.out;
  // The first element names the map type so that the list's type can be deduced; the second is
  // then converted from plain braces.
  for (const auto& env : {std::map<std::string, std::string>{{"NO_COLOR", "1"}}, {{"TERM", "dumb"}}}) {
    o = RunMirro(args, dir_.path(), state_, true, env, /*terminal=*/true);
    EXPECT_EQ(o.exitCode, 7);
    EXPECT_NE(o.out.find(plain), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\x1b[31m"), std::string::npos);
  }
  // With the defaults, output goes to no terminal, and the whole of it must be the plain line.
  o = RunMirro(args, dir_.path(), state_);
  EXPECT_EQ(o.out, plain);
}

TEST_F(EndToEnd, LogLinesAreColouredOnlyOnATerminalWithColourAllowed) {
  // Nothing is open: the close fails with an error line of the logger.
  const std::vector<std::string> args = {"close", "deck.pptx"};
  struct Case {
    std::string name;
    bool terminal;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const std::vector<Case> cases = {
      {"a terminal", true, {}, true},
      {"a terminal with NO_COLOR", true, {{"NO_COLOR", "1"}}, false},
      {"a dumb terminal", true, {{"TERM", "dumb"}}, false},
      {"a pipe", false, {}, false},
  };
  // The failed close opens nothing, so the cases can share one state file without affecting each
  // other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto o = RunMirro(args, dir_.path(), state_, true, c.env, c.terminal);
    EXPECT_EQ(o.exitCode, 1);
    // With colour, a reset code stands between ERR and the message, so the plain piece cannot
    // match coloured output, nor the other way round.
    EXPECT_NE(o.out.find(c.colour ? "\x1b[31mERR\x1b[0m Failed to execute command" : " ERR Failed to execute command"),
              std::string::npos)
        << o.out;
    // Looks for the escape byte anywhere, which covers the rest of the log line and the exit line
    // as well.
    if (!c.colour) {
      EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
    }
  }
}

// A file name reaches the window title and the log lines; neither may steer
// the terminal or split a line.
TEST_F(EndToEnd, ControlCharactersOfNamesAndTitlesArePrintedEscaped) {
  // Holds a clear-screen sequence, a sequence that sets the terminal's title, and a newline, all
  // as raw bytes in a real file name.
  const std::string name = "e\x1b[2J\x1b]0;t\x07\nvil.pptx";
  // The same name as it must be printed: an escape byte becomes the four characters \x1b, and the
  // newline becomes a backslash and an n.
  const std::string shown = "e\\x1b[2J\\x1b]0;t\\x07\\nvil.pptx";
  dir_.write(name, "slides=2\n");
  auto o = RunMirro({"open", name}, dir_.path(), state_);
  EXPECT_EQ(o.exitCode, 0) << o.out;
  EXPECT_EQ(o.out, "PowerPoint Slide Show - [" + shown + "]\n");
  // Needs the presentation opened above, and -v, because get prints nothing without it.
  o = RunMirro({"-v", "get", name}, dir_.path(), state_);
  EXPECT_EQ(o.exitCode, 0) << o.out;
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Getting Metadata from presentation: " + dir_.path() + "/" + shown), std::string::npos) << o.out;
  std::istringstream lines(o.out);
  // rfind from position 0 matches only at the start of the line. A newline printed raw would leave
  // a line beginning with "vil.pptx", which fails here.
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.rfind("20", 0) == 0) << "a split line: " << line;
  // The raw name must also work for closing, so escaping may affect only what is printed, not the
  // path that is used.
  EXPECT_EQ(RunMirro({"close", name}, dir_.path(), state_).exitCode, 0);
}

}  // namespace
