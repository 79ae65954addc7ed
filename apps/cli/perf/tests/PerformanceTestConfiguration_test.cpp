// The suite's configuration as the run mode sets it up: configuration files
// to records (with the log lines they give), the built-in suite, and the base
// arguments that every test case starts from.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ArgumentString.h"
#include "PerformanceTestMode.h"
#include "cAppArguments.h"
#include "cPerformanceTestConfiguration.h"
#include "qortest/LogCapture.h"
#include "qortest/Process.h"

namespace korr::qor::qorapp {
namespace {

using Map = std::map<std::string, std::string>;

// The initial values are what a configuration reports when nothing sets them, so a case states
// only what its file or options change. The one default source carries an empty text, and a run
// without its own sources keeps it.
struct Record {
  bool captureOnly = true;
  bool captureAndEncoding = true;
  bool fullTest = true;
  int32_t duration = 10;
  Map sources = {{"Source", ""}};
  Map targets;
  std::string outputFilename;
  int32_t outputMode = 1;

  // Takes in each member, so a new field is compared at once. recordOf and PrintTo have to be
  // extended by hand along with it.
  bool operator==(const Record&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Record.
// Without it a failed comparison would show raw bytes instead of the fields.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{switches " << r.captureOnly << r.captureAndEncoding << r.fullTest << ", duration " << r.duration
      << ", sources";
  for (const auto& [name, text] : r.sources) *os << " [" << name << "=" << text << "]";
  *os << ", targets";
  for (const auto& [name, text] : r.targets) *os << " [" << name << "=" << text << "]";
  *os << ", file '" << r.outputFilename << "', mode " << r.outputMode << "}";
}

// The values are matched to the fields by position. The order here must follow the declaration in
// Record: two switches swapped would still compile and only show as wrong results.
Record recordOf(const cPerformanceTestConfiguration& c) {
  return {c.isCaptureOnlyEnabled(), c.isCaptureAndEncodingEnabled(),
          c.isFullTestEnabled(),    c.getTestDuration(),
          c.getSources(),           c.getTargets(),
          c.getOutputFilename(),    c.getOutputMode()};
}

// The arguments of a run, parsed as the command line is (checks included).
cAppArguments commandLine(std::vector<std::string> elements) {
  cAppArguments arguments;
  // An ASSERT cannot stand in a function that returns a value, so a refused command line is
  // reported here and the caller still goes on with the arguments.
  EXPECT_EQ(arguments.parseArgumentElements(elements, false), 0);
  return arguments;
}

std::string malformed(int line) {
  return "Impossible to parse line number [" + std::to_string(line) +
         "]. Expected a line following this format ${key}=${value}";
}

struct FileCase {
  const char* name;
  std::string file;  // written to the configuration file
  Record expected;
  // Compared as a whole: a line too many, one missing or two in another order fails the case. An
  // empty list therefore means that the set-up must stay silent.
  std::vector<std::string> log;  // every line the set-up logs, in order
  // Added after the mode's own arguments. The default lets the cases that need no further option
  // leave it out.
  std::vector<std::string> extraArguments = {};
};

std::vector<FileCase> fileCases() {
  // Starts from the default record and applies the change, so that each expectation names its
  // differences alone.
  auto with = [](auto change) {
    Record r;
    change(r);
    return r;
  };
  return {
      {"OnlyTargetsRunAgainstTheOneSource",
       "[targets]\nsmall=--width=320 --height=240\n",
       with([](Record& r) {
         // Targets do not touch the sources: the default "Source" stays and is what this target
         // runs against.
         r.targets = {{"small", "--width=320 --height=240"}};
       }),
       {}},
      {"PairsBeforeAnyHeaderBelongToGeneral",
       "test-duration=20\n[sources]\ncam=--video-source-type=test\n",
       with([](Record& r) {
         r.duration = 20;
         // A source from the file replaces the default "Source" instead of joining it, so the map
         // holds "cam" alone.
         r.sources = {{"cam", "--video-source-type=test"}};
       }),
       {"Set performance test duration to [20] second(s)"}},
      {"DurationUpperBoundIncluded",
       "test-duration=3600\n",
       with([](Record& r) { r.duration = 3600; }),
       {"Set performance test duration to [3600] second(s)"}},
      {"DurationAboveBoundKeepsTheEarlierValue",
       "test-duration=30\ntest-duration=3601\n",
       with([](Record& r) { r.duration = 30; }),
       {"Set performance test duration to [30] second(s)",
        "Impossible to parse line number [2]. value [3601] is invalid. Expected an integer value lower than [3600] "
        "for parameter [test-duration]."}},
      {"DurationBelowBound",
       "test-duration=9\n",
       Record{},
       {"Impossible to parse line number [1]. value [9] is invalid. Expected an integer value equal or greater than "
        "[10] for parameter [test-duration]."}},
      {"DurationNoNumberOrOutOfRange",
       "test-duration=abc\ntest-duration=99999999999\ntest-duration=-\n",
       Record{},
       {"Impossible to parse line number [1]. value [abc] is invalid. Expected an integer value equal or greater "
        "than [10] for parameter [test-duration].",
        "Impossible to parse line number [2]. value [99999999999] is invalid. Expected an integer value equal or "
        "greater than [10] for parameter [test-duration].",
        "Impossible to parse line number [3]. value [-] is invalid. Expected an integer value equal or greater than "
        "[10] for parameter [test-duration]."}},
      {"RemarkAfterTheNumberIsNoComment",
       "# whole-line remark\n   # indented remark\ntest-duration=20 # twenty\n",
       with([](Record& r) { r.duration = 20; }),
       {"Set performance test duration to [20] second(s)"}},
      {"BooleanWords",
       "enable-capture-only-test-case=TRUE\nenable-capture-and-encoding-test-case=1\n"
       "enable-capture-and-streaming-test-case=yes\n",
       with([](Record& r) {
         // "1" and "yes" switch a case off, without a log line; "TRUE" counts as true whatever its
         // letter case. The first switch needs no line here, as it ends at its default.
         r.captureAndEncoding = false;
         r.fullTest = false;
       }),
       {}},
      {"LastBooleanCounts", "enable-capture-only-test-case=false\nenable-capture-only-test-case=True\n", Record{}, {}},
      {"CapitalHeaderIsNoHeader",
       "[targets]\na=1\n[General]\nb=2\n",
       with([](Record& r) {
         // "[General]" is taken for a malformed pair and does not end the section, so "b=2" on the
         // next line still becomes a target.
         r.targets = {{"a", "1"}, {"b", "2"}};
       }),
       {malformed(3)}},
      {"HeaderWithTrailingTextAndBlanks",
       "\t [sources] the cameras \r\n  wide \t=\t --width=320  \r\n",
       with([](Record& r) {
         // Blanks before the header, the text after its bracket and the carriage returns are all
         // dropped. Blanks around the name and the value go too, which leaves "wide" and
         // "--width=320".
         r.sources = {{"wide", "--width=320"}};
       }),
       {}},
      {"MalformedLinesAndAValueHoldingEquals",
       "[targets]\n=x\nx=\nnothing here\n\nkey=a=b\n  =  \n",
       with([](Record& r) {
         // The pair is split at its first equals sign, so the value keeps the second: "a=b". An
         // empty name, an empty value, a line without the sign and a blank line each give a log
         // line and no target.
         r.targets = {{"key", "a=b"}};
       }),
       {malformed(2), malformed(3), malformed(4), malformed(5), malformed(7)}},
      {"DuplicateNamesKeepTheFirst",
       "[sources]\ncam=one\ncam=two\n[targets]\nt=1\nt=2\n",
       with([](Record& r) {
         // For names the first entry wins, unlike the switches and the duration, where a later
         // valid entry replaces the earlier one. The refusal is logged without a line number.
         r.sources = {{"cam", "one"}};
         r.targets = {{"t", "1"}};
       }),
       {"Impossible to add the source named [cam] in performance test suite. A source with the same name already "
        "exist.",
        "Impossible to add the target named [t] in performance test suite. A target with the same name already "
        "exist."}},
      {"UnknownKey",
       "speed=3\nTest-Duration=20\n",
       Record{},
       {"Impossible to parse line number [1]. Invalid parameter name [speed]",
        "Impossible to parse line number [2]. Invalid parameter name [Test-Duration]"}},
      {"OutputFilenameReplacesTheOption",
       "output-filename=from file.txt\n",
       with([](Record& r) {
         // The entry in the file wins over the option given on the command line, and the blank
         // inside the name is kept.
         r.outputFilename = "from file.txt";
         r.outputMode = 3;
       }),
       {},
       {"--performance-test-out-file=from-option.txt"}},
      {"OptionNamesTheReportWithoutFileEntry",
       "[targets]\n",
       with([](Record& r) {
         // With no entry in the file the option's name stands. A file without targets still sets
         // up successfully and logs nothing.
         r.outputFilename = "from-option.txt";
         r.outputMode = 3;
       }),
       {},
       {"--performance-test-out-file=from-option.txt"}},
      {"LastLineWithoutLineEnd",
       "[targets]\nlast=--bitrate=900",
       with([](Record& r) {
         // The last pair must count even when the file ends without a newline.
         r.targets = {{"last", "--bitrate=900"}};
       }),
       {}},
  };
}

TEST(PerformanceTestConfiguration, FilesToRecords) {
  for (const FileCase& c : fileCases()) {
    SCOPED_TRACE(c.name);
    qortest::TempDir dir;
    dir.write("suite.cfg", c.file);
    std::vector<std::string> elements = {"--performance-test", "--streaming-protocol=fake",
                                         "--performance-test-cfg-file=" + dir.file("suite.cfg")};
    elements.insert(elements.end(), c.extraArguments.begin(), c.extraArguments.end());
    const cAppArguments arguments = commandLine(elements);

    cPerformanceTestConfiguration configuration;
    // Created once the command line is parsed, so that the lines compared below are those of the
    // set-up.
    qortest::LogCapture log;
    // Bad lines are logged and skipped; they do not make the set-up fail, so every file in the
    // table expects true.
    EXPECT_TRUE(setUpPerformanceTestConfiguration(arguments, configuration));
    EXPECT_EQ(recordOf(configuration), c.expected);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// A missing file, and a folder, are no configuration: the set-up says so
// and adds no target.
TEST(PerformanceTestConfiguration, FileThatCannotBeReadLeavesNoTarget) {
  qortest::TempDir dir;
  const std::string missing = dir.file("missing.cfg");
  for (const auto& [path, line] :
       {std::pair{missing, "Fail to open the performance configuration file [" + missing + "]"},
        std::pair{dir.path(),
                  "Fail to read the performance configuration file [" + dir.path() + "]: Is a directory"}}) {
    SCOPED_TRACE(path);
    const cAppArguments arguments =
        commandLine({"--performance-test", "--streaming-protocol=fake", "--performance-test-cfg-file=" + path,
                     "--performance-test-out-file=auto"});
    cPerformanceTestConfiguration configuration;
    qortest::LogCapture log;
    EXPECT_FALSE(setUpPerformanceTestConfiguration(arguments, configuration));
    // The report name from the command line is recorded even though the set-up fails, and "auto"
    // is still the bare word at this point. Everything else keeps its default.
    Record expected;
    expected.outputFilename = "auto";
    expected.outputMode = 3;
    EXPECT_EQ(recordOf(configuration), expected);
    EXPECT_EQ(log.lines(), std::vector<std::string>{line});
  }
}

TEST(PerformanceTestConfiguration, BuiltInSuiteWithoutFile) {
  cPerformanceTestConfiguration configuration;
  EXPECT_TRUE(
      setUpPerformanceTestConfiguration(commandLine({"--performance-test", "srt://127.0.0.1:9000"}), configuration));
  // Without a configuration file two targets are built in, while the sources, switches, duration
  // and report settings stay at their defaults.
  Record expected;
  expected.targets = {{"1920x1080@30-5mbps", "--width=1920 --height=1080 --framerate=30 --bitrate=5000"},
                      {"1920x1080@60-15mbps", "--width=1920 --height=1080 --framerate=60 --bitrate=15000"}};
  EXPECT_EQ(recordOf(configuration), expected);
}

TEST(PerformanceTestConfiguration, SettersRefuseWhatTheTableRefuses) {
  cPerformanceTestConfiguration configuration;
  EXPECT_FALSE(configuration.setTestDuration(9));
  EXPECT_TRUE(configuration.setTestDuration(10));
  EXPECT_EQ(configuration.getTestDuration(), 10);
  EXPECT_TRUE(configuration.addTarget("t", "first"));
  // The refused second call must leave the first text in place, which is the rule the duplicate
  // names in a file rely on.
  EXPECT_FALSE(configuration.addTarget("t", "second"));
  EXPECT_EQ(configuration.getTargets().at("t"), "first");
  // Only the ends are trimmed; the blank between "x" and "y" stays.
  EXPECT_EQ(trimCharacters(" \t x y \t", " \t"), "x y");
  // A text made of trimmed characters alone has nothing to stop at and must come out empty.
  EXPECT_EQ(trimCharacters(" \t \t", " \t"), "");
}

// Only the flag that chose the mode leaves the command line, and every other
// element reaches the test cases whole.
TEST(PerformanceTestConfiguration, BaseArgumentsKeepEveryOtherElementWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> commandLine;
    std::vector<std::string> base;
  };
  // The flag is also the beginning of the two file options' names, so it has to be matched as a
  // whole element. Those options stay in the base, and a repeated flag is removed each time.
  const std::vector<Case> cases = {
      {"FlagFirst", {"--performance-test", "--streaming-protocol=fake"}, {"--streaming-protocol=fake"}},
      {"ConfigurationFileOptionBeforeTheFlag",
       {"--performance-test-cfg-file=suite.cfg", "--performance-test", "srt://127.0.0.1:9000"},
       {"--performance-test-cfg-file=suite.cfg", "srt://127.0.0.1:9000"}},
      {"ReportFileOptionBeforeTheFlag",
       {"--performance-test-out-file=report.txt", "--streaming-protocol=fake", "--performance-test"},
       {"--performance-test-out-file=report.txt", "--streaming-protocol=fake"}},
      {"FlagTwice",
       {"--performance-test", "--streaming-protocol=fake", "--performance-test"},
       {"--streaming-protocol=fake"}},
      {"WindowNameWithBlanks",
       {"--performance-test", "--video-source-type=window", "--video-source-name=Quarterly Deck - Slide Show",
        "--streaming-protocol=fake"},
       {"--video-source-type=window", "--video-source-name=Quarterly Deck - Slide Show", "--streaming-protocol=fake"}},
      {"PathAsSeparateElement",
       {"--performance-test", "--audio-source-type=file", "--audio-source-file-path", "/music/long tone.wav",
        "--streaming-protocol=fake"},
       {"--audio-source-type=file", "--audio-source-file-path", "/music/long tone.wav", "--streaming-protocol=fake"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cAppArguments arguments = commandLine(c.commandLine);
    cPerformanceTestConfiguration configuration;
    // The result is left unchecked because this test writes no suite.cfg: the base arguments are
    // expected whether or not the file can be read.
    setUpPerformanceTestConfiguration(arguments, configuration);
    EXPECT_EQ(configuration.getBaseArguments(), c.base);

    // A test case's record, made from the base and a target's text as the
    // runner makes it, holds the values as they were given.
    std::vector<std::string> caseLine = configuration.getBaseArguments();
    // The target's text becomes two elements after the base. Only this text is split; splitting
    // the base as well would break "Quarterly Deck - Slide Show" at its blanks.
    for (std::string& token : splitArgumentString("--width=320 --height=240")) caseLine.push_back(token);
    cAppArguments testCase;
    // The checks below mean nothing for a line that was refused, so this ends the test.
    ASSERT_EQ(testCase.parseArgumentElements(caseLine, false), 0);
    // A flag left in the base would put the test case itself into performance test mode.
    EXPECT_EQ(testCase.performanceTest, 0);
    EXPECT_EQ(testCase.getWidthPixels(), 320);
    // Compared with the original command line's values, so cases that give no window name or path
    // are covered too: both sides are then unset alike.
    EXPECT_EQ(testCase.getVideoSourceName(), arguments.getVideoSourceName());
    EXPECT_EQ(testCase.getAudioSourceFilePath(), arguments.getAudioSourceFilePath());
  }
}

}  // namespace
}  // namespace korr::qor::qorapp
