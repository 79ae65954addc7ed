// The engine run in performance test mode as a user runs it: real pipelines
// over the test pattern for the full ten seconds, the report on standard
// output and in its file, and the exit code.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ReportCheckLines.h"
#include "qortest/PlantedLinks.h"
#include "qortest/Process.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTestPattern = {"--video-source-type=test", "--audio-source-id=-1"};
const char* kSmallTarget = "320x240@30=--width=320 --height=240 --framerate=30 --bitrate=1000\n";

struct SuiteRun {
  qortest::TempDir dir;
  qortest::ProcessResult result;
  std::string report() const { return qortest::readFile(dir.file("report.txt")); }
};

// One case enabled, the report file named, the command line's arguments
// after the mode's own.
void runSuite(SuiteRun& run, const std::string& enabledCase, const std::string& targets,
              const std::vector<std::string>& arguments) {
  std::string cfg = "[general]\n";
  for (const char* name : {"enable-capture-only-test-case", "enable-capture-and-encoding-test-case",
                           "enable-capture-and-streaming-test-case"})
    cfg += std::string(name) + "=" + (enabledCase == name ? "true" : "false") + "\n";
  run.dir.write("suite.cfg", cfg + "[targets]\n" + targets);
  std::vector<std::string> argv = {QOR_CORVANT, "--performance-test", "--performance-test-cfg-file=suite.cfg",
                                   "--performance-test-out-file=report.txt"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  qortest::ProcessOptions options;
  options.workingDirectory = run.dir.path();
  options.timeout = 60s;
  run.result = qortest::runProcess(argv, options);
}

// The passing runs judge frame rates within 2 fps, second by second: on a
// machine that other work starves for a moment, one second can miss. A
// second attempt is allowed (with arguments made afresh); a fault fails both.
void runSuiteToPass(SuiteRun& run, const std::string& enabledCase, const std::string& targets,
                    const std::function<std::vector<std::string>()>& arguments) {
  runSuite(run, enabledCase, targets, arguments());
  if (run.result.exitCode == 0) return;
  std::cout << "First attempt (exit " << run.result.exitCode << "):\n" << run.result.out << run.result.err;
  runSuite(run, enabledCase, targets, arguments());
}

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// A check line that passed, with its target and any four statistics.
std::string passed(const std::string& label, const std::string& target) {
  return "\t\t\\[SUCCESS\\]" + label + "Target: \\[" + target +
         "\\], Average: \\[[0-9.]+\\], Min: \\[[0-9.]+\\], Max: \\[[0-9.]+\\], Last: \\[[0-9.]+\\]\n";
}
const std::string kCaptureFps = passed(" Check Video Capture Framerate:  ", "30\\.00");
const std::string kEncodeFps = passed(" Check Video Encoding Framerate: ", "30\\.00");
const std::string kEncodeKbps = passed(" Check Video Encoding Bitrate:   ", "1000");
const std::string kStreamingKbps = passed(" Check Streaming Bitrate:        ", "1000");

TEST(PerformanceTestRun, CaptureOnlyPasses) {
  SuiteRun run;
  runSuiteToPass(run, "enable-capture-only-test-case", kSmallTarget,
                 [] { return with(kTestPattern, {"--streaming-protocol=fake"}); });
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
  EXPECT_TRUE(std::regex_match(run.result.out,
                               std::regex("Test 1\\.1 - Source -> 320x240@30\n\tTest Capture Only:\n" + kCaptureFps)))
      << run.result.out;
  EXPECT_EQ(run.report(), run.result.out);
  EXPECT_EQ(run.result.err, "");
  // Ten seconds of running; start-up and stop on top.
  EXPECT_GE(run.result.wallTime, 10s);
}

TEST(PerformanceTestRun, CaptureAndEncodingPasses) {
  SuiteRun run;
  runSuiteToPass(run, "enable-capture-and-encoding-test-case", kSmallTarget,
                 [] { return with(kTestPattern, {"--streaming-protocol=fake"}); });
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
  EXPECT_TRUE(std::regex_match(run.result.out, std::regex("Test 1\\.1 - Source -> 320x240@30\n"
                                                          "\tTest Capture and Encoding Only:\n" +
                                                          kCaptureFps + kEncodeFps + kEncodeKbps)))
      << run.result.out;
  EXPECT_EQ(run.report(), run.result.out);
}

TEST(PerformanceTestRun, FullCaseStreamsToTheSrtReceiver) {
  // The receiver ends with its caller: a fresh one for each attempt.
  std::unique_ptr<qortest::SrtListener> receiver;
  SuiteRun run;
  runSuiteToPass(run, "enable-capture-and-streaming-test-case", kSmallTarget, [&] {
    receiver = std::make_unique<qortest::SrtListener>();
    EXPECT_TRUE(receiver->ok()) << receiver->log();
    return with(kTestPattern, {receiver->url() + "?streamid=#!::r=live,m=publish"});
  });
  EXPECT_EQ(run.result.exitCode, 0) << run.result.out << run.result.err;
  EXPECT_TRUE(std::regex_match(run.result.out, std::regex("Test 1\\.1 - Source -> 320x240@30\n"
                                                          "\tTest Capture, Encoding and Streaming \\(full\\):\n" +
                                                          kCaptureFps + kEncodeFps + kEncodeKbps + kStreamingKbps)))
      << run.result.out;
  EXPECT_EQ(run.report(), run.result.out);
  // What the receiver has written out; a loaded machine may still be at it.
  std::vector<std::string> found;
  qortest::waitUntil([&] { return (found = qortest::probeStreams(receiver->received())).size() == 1; }, 20000ms, 100ms);
  EXPECT_EQ(found, std::vector<std::string>{"video:h264"}) << receiver->log();
}

// A frame rate far beyond what the encoder gives: its checks fail, and so
// does the run.
TEST(PerformanceTestRun, UnreachableTargetFails) {
  SuiteRun run;
  runSuite(run, "enable-capture-and-encoding-test-case",
           "impossible=--width=320 --height=240 --framerate=100000 --bitrate=1000 --num-threads-video-encoding=1\n",
           with(kTestPattern, {"--streaming-protocol=fake"}));
  EXPECT_EQ(run.result.exitCode, 1) << run.result.out << run.result.err;
  EXPECT_NE(run.result.out.find("\t\t[FAILURE] Check Video Encoding Framerate: Target: [100000.00]"), std::string::npos)
      << run.result.out;
  EXPECT_EQ(run.report(), run.result.out);
}

// The built-in suite as a user first runs it: no configuration file, the
// default source (the stand-in monitor and the desktop sound), streaming to
// a receiver that takes both full cases' streams. Whether this machine keeps
// 1080p at 60 fps in real time is not the question (a loaded one does not;
// bench/performance-suite.sh asks it): the report must hold both targets'
// three cases with all their check lines, each line's verdict must be what
// the rule gives for its own figures, the exit code what the verdicts give,
// and the full cases' stream must reach the receiver.
TEST(PerformanceTestRun, BuiltInSuiteJudgesWhatItMeasuresOnTheDefaultSource) {
  qortest::RtmpServer receiver;
  ASSERT_TRUE(receiver.ok()) << receiver.log();
  qortest::TempDir dir;
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = 240s;
  const qortest::ProcessResult result =
      qortest::runProcess({QOR_CORVANT, "--performance-test", receiver.url()}, options);
  ASSERT_FALSE(result.timedOut);

  // The form: every test, case and check line, whatever the verdicts and
  // figures.
  const std::string verdict = "\t\t\\[(SUCCESS|FAILURE)\\]";
  const std::string rates =
      "\\], Average: \\[-?[0-9]+\\.[0-9]{2}\\], Min: \\[-?[0-9]+\\.[0-9]{2}\\], Max: "
      "\\[-?[0-9]+\\.[0-9]{2}\\], Last: \\[-?[0-9]+\\.[0-9]{2}\\]\n";
  const std::string kbps =
      "\\], Average: \\[-?[0-9]+\\], Min: \\[-?[0-9]+\\], Max: \\[-?[0-9]+\\], Last: \\[-?[0-9]+\\]\n";
  std::string expected;
  for (const auto& [name, fps, bitrate] :
       {std::tuple{"1920x1080@30-5mbps", "30\\.00", "5000"}, std::tuple{"1920x1080@60-15mbps", "60\\.00", "15000"}}) {
    const std::string captureFps = verdict + " Check Video Capture Framerate:  Target: \\[" + fps + rates;
    const std::string encodeFps = verdict + " Check Video Encoding Framerate: Target: \\[" + fps + rates;
    const std::string encodeKbps = verdict + " Check Video Encoding Bitrate:   Target: \\[" + bitrate + kbps;
    const std::string streamingKbps = verdict + " Check Streaming Bitrate:        Target: \\[" + bitrate + kbps;
    expected += std::string("Test 1\\.") + (expected.empty() ? "1" : "2") + " - Source -> " + name + "\n" +
                "\tTest Capture Only:\n" + captureFps + "\tTest Capture and Encoding Only:\n" + captureFps + encodeFps +
                encodeKbps + "\tTest Capture, Encoding and Streaming \\(full\\):\n" + captureFps + encodeFps +
                encodeKbps + streamingKbps;
  }
  EXPECT_TRUE(std::regex_match(result.out, std::regex(expected))) << result.out;

  // Each verdict from the line's own figures, and the run's from them all.
  const std::vector<perftest::CheckLine> lines = perftest::checkLinesOf(result.out);
  EXPECT_EQ(lines.size(), 16u) << result.out;
  const bool everyCheckPassed = perftest::expectVerdictsFromTheFigures(lines);
  EXPECT_EQ(result.exitCode, everyCheckPassed ? 0 : 1) << result.out << result.err;
  std::cout << result.out;

  EXPECT_TRUE(receiver.waitUntilAClientLeft()) << receiver.log();
  EXPECT_EQ(qortest::probeStreams(receiver.recording()), (std::vector<std::string>{"video:h264", "audio:aac"}))
      << receiver.log();
}

struct FileCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string out;
  std::string reason;  // in the engine's log
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// One line of the framework's debug output in the engine's category.
const std::regex kEngineLogLine(
    "^[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]+ +[0-9]+ +0x[0-9a-f]+ INFO +corvant [^ ]+:[0-9]+:[^ ]*: [\\s\\S]*$");

// The log's lines on standard error: all of them the engine's, one holding
// the text (up to a NUL, where the framework's line ends).
void expectLoggedOnly(const std::string& err, const std::string& text) {
  EXPECT_NE(err.find(text.substr(0, text.find('\0'))), std::string::npos) << text << "\n" << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, kEngineLogLine)) << line;
}

// Files that cannot be used end the run with 1 before the first test case:
// "one.cfg" names a target whose three cases would take half a minute.
// Only regular files are taken, the configuration of a bounded size: a FIFO
// would wait for its other end, a device may never end. A suite that checks
// nothing passes nothing: 1. The user sees the exit code alone; why is in
// the engine's log, which --gst-debug=corvant:4 shows.
TEST(PerformanceTestRun, FilesThatCannotBeUsed) {
  const std::string noCheck = "The performance test suite ran no check: ";
  const std::vector<FileCase> cases = {
      {"NoTargetsRunsNoCheck",
       {"--performance-test-cfg-file=empty.cfg", "--performance-test-out-file=r.txt"},
       1,
       "",
       noCheck + "the configuration holds no target"},
      {"RandomBytesHoldNoTarget",
       {"--performance-test-cfg-file=random.cfg"},
       1,
       "",
       noCheck + "the configuration holds no target"},
      {"EveryCaseDisabled",
       {"--performance-test-cfg-file=disabled.cfg"},
       1,
       "Test 1.1 - Source -> 320x240@30\n",
       noCheck + "every test case is disabled"},
      {"OnlyTheFullCaseWithAFakeOutput",
       {"--performance-test-cfg-file=full-only.cfg"},
       1,
       "Test 1.1 - Source -> 320x240@30\n",
       noCheck + "the full test case, the only one enabled, is left out for a fake output"},
      {"LargestConfigurationIsRead",
       {"--performance-test-cfg-file=largest.cfg"},
       1,
       "",
       noCheck + "the configuration holds no target"},
      {"ConfigurationTooLarge",
       {"--performance-test-cfg-file=large.cfg", "--performance-test-out-file=r.txt"},
       1,
       "",
       "Impossible to read the performance test configuration file [large.cfg]: larger than 1048576 bytes"},
      {"ConfigurationIsAFifo",
       {"--performance-test-cfg-file=fifo", "--performance-test-out-file=r.txt"},
       1,
       "",
       "Impossible to read the performance test configuration file [fifo]: not a regular file"},
      {"ConfigurationIsEndlessZeros",
       {"--performance-test-cfg-file=/dev/zero"},
       1,
       "",
       "Impossible to read the performance test configuration file [/dev/zero]: not a regular file"},
      {"ConfigurationIsEndlessRandomBytes",
       {"--performance-test-cfg-file=/dev/urandom"},
       1,
       "",
       "Impossible to read the performance test configuration file [/dev/urandom]: not a regular file"},
      {"ReportIsAFifo",
       {"--performance-test-cfg-file=one.cfg", "--performance-test-out-file=fifo"},
       1,
       "",
       "Impossible to open the performance test report file [fifo]: not a regular file"},
      {"ReportFolderMissing",
       {"--performance-test-cfg-file=one.cfg", "--performance-test-out-file=no-such-folder/r.txt"},
       1,
       "",
       "Impossible to open the performance test report file [no-such-folder/r.txt]: No such file or directory"},
      {"ReportIsAFolder",
       {"--performance-test-cfg-file=one.cfg", "--performance-test-out-file=folder"},
       1,
       "",
       "Impossible to open the performance test report file [folder]: Is a directory"},
      {"ReportOnACharacterDevice",
       {"--performance-test-cfg-file=one.cfg", "--performance-test-out-file=/dev/full"},
       1,
       "",
       "Impossible to open the performance test report file [/dev/full]: not a regular file"},
      {"ReportNameHoldsANul",
       {"--performance-test-cfg-file=nul-report.cfg"},
       1,
       "",
       std::string("Impossible to open the performance test report file [r") + '\0' +
           "x.txt]: the path holds a NUL character"},
      {"ConfigurationFileMissing",
       {"--performance-test-cfg-file=missing.cfg"},
       1,
       "",
       "Impossible to read the performance test configuration file [missing.cfg]: No such file or directory"},
      {"ConfigurationIsAFolder",
       {"--performance-test-cfg-file=folder", "--performance-test-out-file=r.txt"},
       1,
       "",
       "Impossible to read the performance test configuration file [folder]: Is a directory"},
  };
  // Bytes of no text at all, line ends and NULs among them.
  std::string noise(4096, '\0');
  uint32_t seed = 12345;
  for (char& byte : noise) byte = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  std::string largest;
  while (largest.size() + 128 <= 1024 * 1024) largest += "# " + std::string(61, 'x') + "\n";
  largest += std::string(1024 * 1024 - largest.size() - 1, '#') + "\n";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    qortest::TempDir dir;
    dir.write("empty.cfg", "[targets]\n");
    dir.write("one.cfg", std::string("[targets]\n") + kSmallTarget);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    dir.write("random.cfg", noise);
    dir.write("disabled.cfg",
              std::string("enable-capture-only-test-case=false\nenable-capture-and-encoding-test-case=false\n"
                          "enable-capture-and-streaming-test-case=false\n[targets]\n") +
                  kSmallTarget);
    dir.write("full-only.cfg", std::string("enable-capture-only-test-case=false\n"
                                           "enable-capture-and-encoding-test-case=false\n[targets]\n") +
                                   kSmallTarget);
    dir.write("largest.cfg", largest);
    // Cut at its NUL, the name would be another file's ("r").
    dir.write("nul-report.cfg",
              std::string("[general]\noutput-filename=r") + '\0' + "x.txt\n[targets]\n" + kSmallTarget);
    ASSERT_EQ(largest.size(), 1024u * 1024u);
    // One byte over the bound, and no room taken for it.
    dir.write("large.cfg", "");
    ASSERT_EQ(truncate(dir.file("large.cfg").c_str(), 1024 * 1024 + 1), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const bool logged : {false, true}) {
      SCOPED_TRACE(logged ? "log on" : "log off");
      std::vector<std::string> argv =
          with({QOR_CORVANT, "--streaming-protocol=fake", "--performance-test"}, kTestPattern);
      if (logged) argv.emplace_back("--gst-debug=corvant:4");
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      qortest::ProcessOptions options;
      options.workingDirectory = dir.path();
      options.timeout = 60s;
      options.env = {{"GST_DEBUG_NO_COLOR", "1"}};
      const qortest::ProcessResult result = qortest::runProcess(argv, options);
      EXPECT_EQ(result.exitCode, c.exitCode);
      EXPECT_EQ(result.out, c.out);
      if (logged) {
        expectLoggedOnly(result.err, c.reason);
      } else {
        EXPECT_EQ(result.err, "");
      }
      // A test case runs ten seconds by itself; a refusal takes a fraction
      // of one on an idle machine.
      EXPECT_LT(result.wallTime, 10s) << "a test case ran";
      EXPECT_FALSE(std::filesystem::exists(dir.file("r"))) << "a report was written under a name cut short";
    }
  }
}

// The names "auto" gives a report in the seconds around now, in UTC.
std::vector<std::string> autoReportNames(std::chrono::seconds ahead) {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t at = now - 1; at <= now + ahead.count(); ++at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char name[64];
    std::strftime(name, sizeof name, "performance_test_results-%Y-%m-%d-%H-%M-%S.txt", &utc);
    names.emplace_back(name);
  }
  return names;
}

// In a sticky folder that anyone may write, another user may plant a link
// at the report path (or the configuration's) to a file that only the
// engine's user may write, or read. Such a link is followed only where the
// system follows protected links; one that is not is a file the engine
// cannot use: refused before the first case with 1 and the reason in the
// log, and the file it names left as it was. The report is named in all
// three ways. No case is enabled, so that a report that is used holds the
// test's name alone, and a configuration that is read names its target. A
// link may be made for a report to come: the rule follows it whether or not
// the report exists yet, and the report is made where it leads, the link
// kept; one that leads into a folder that is missing is a report file the
// engine cannot use, and nothing is made.
TEST(PerformanceTestRun, LinksAreFollowedOnlyWhereTheSystemWouldFollowThem) {
  if (geteuid() != 0) GTEST_SKIP() << "links and folders of other users are made as root";
  enum class Planted { ReportByOption, ReportInTheConfiguration, AutoReport, Configuration };
  const std::string noCase =
      "enable-capture-only-test-case=false\nenable-capture-and-encoding-test-case=false\n"
      "enable-capture-and-streaming-test-case=false\n";
  const std::string secretSuite = noCase + "[targets]\nsecret=--width=320\n";
  const std::string refused = "a link of another user in a folder that anyone may write";
  using Target = qortest::PlantedTarget;
  for (const auto& [planted, target] : std::vector<std::pair<Planted, Target>>{
           {Planted::ReportByOption, Target::Victim},
           {Planted::ReportInTheConfiguration, Target::Victim},
           {Planted::AutoReport, Target::Victim},
           {Planted::Configuration, Target::Victim},
           {Planted::ReportByOption, Target::NotMadeYet},
           {Planted::ReportInTheConfiguration, Target::NotMadeYet},
           {Planted::AutoReport, Target::NotMadeYet},
           {Planted::ReportByOption, Target::InAMissingFolder},
           {Planted::ReportInTheConfiguration, Target::InAMissingFolder},
           {Planted::AutoReport, Target::InAMissingFolder},
       }) {
    for (const qortest::PlantedLinkCase& c : qortest::plantedLinkCases()) {
      // "auto" names a file of the working folder itself.
      if (planted == Planted::AutoReport && c.way != qortest::PlantedLinkCase::Way::AtThePath) continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(planted)) + " " +
                   std::to_string(static_cast<int>(target)));
      qortest::TempDir dir;
      // Ahead of the run by far more than a loaded machine takes to start it.
      const std::vector<std::string> names =
          planted == Planted::AutoReport ? autoReportNames(120s) : std::vector<std::string>{"planted"};
      const qortest::PlantedLink link(
          dir, c, names, planted == Planted::Configuration ? secretSuite : qortest::PlantedLink::kVictimContent,
          target);
      // Followed into a folder that is missing, the link names no report
      // file that can be made.
      const bool used = c.followed && target != Target::InAMissingFolder;
      const std::string why = c.followed ? std::string("No such file or directory") : refused;
      std::vector<std::string> argv =
          with({QOR_CORVANT, "--streaming-protocol=fake", "--performance-test", "--gst-debug=corvant:4"}, kTestPattern);
      std::string expectedLog;
      qortest::ProcessOptions options;
      options.workingDirectory = dir.path();
      options.timeout = 60s;
      options.env = {{"GST_DEBUG_NO_COLOR", "1"}, {"TZ", "UTC0"}};
      const std::string suite = noCase + "[targets]\n" + kSmallTarget;
      switch (planted) {
        case Planted::ReportByOption:
          dir.write("suite.cfg", suite);
          argv.insert(argv.end(),
                      {"--performance-test-cfg-file=suite.cfg", "--performance-test-out-file=" + link.path()});
          expectedLog = "Impossible to open the performance test report file [" + link.path() + "]: " + why;
          break;
        case Planted::ReportInTheConfiguration:
          dir.write("suite.cfg", "output-filename=" + link.path() + "\n" + suite);
          argv.emplace_back("--performance-test-cfg-file=suite.cfg");
          expectedLog = "Impossible to open the performance test report file [" + link.path() + "]: " + why;
          break;
        case Planted::AutoReport:
          dir.write("suite.cfg", suite);
          argv.insert(argv.end(),
                      {"--performance-test-cfg-file=" + dir.file("suite.cfg"), "--performance-test-out-file=auto"});
          options.workingDirectory = link.sharedFolder();
          expectedLog = "]: " + why;
          break;
        case Planted::Configuration:
          argv.emplace_back("--performance-test-cfg-file=" + link.path());
          expectedLog = "Impossible to read the performance test configuration file [" + link.path() + "]: " + refused;
          break;
      }
      const qortest::ProcessResult result = qortest::runProcess(argv, options);
      ASSERT_FALSE(result.timedOut);
      // No case runs either way: nothing is checked, which fails the run.
      EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
      const std::string victim = qortest::readFile(link.victim());
      struct stat info {};
      if (planted == Planted::Configuration) {
        EXPECT_EQ(result.out, c.followed ? "Test 1.1 - Source -> secret\n" : "");
        EXPECT_TRUE(victim == secretSuite);
      } else {
        EXPECT_EQ(result.out, used ? "Test 1.1 - Source -> 320x240@30\n" : "");
        if (used) {
          EXPECT_EQ(victim, result.out);
        } else if (target == Target::Victim) {
          EXPECT_EQ(victim, qortest::PlantedLink::kVictimContent) << "written through the link";
        } else {
          EXPECT_NE(lstat(link.victim().c_str(), &info), 0) << "made through the link";
        }
      }
      if (used) {
        EXPECT_EQ(result.err.find(refused), std::string::npos) << result.err;
      } else {
        expectLoggedOnly(result.err, expectedLog);
      }
      EXPECT_LT(result.wallTime, 10s) << "a test case ran";
      EXPECT_EQ(link.changes(), "");
    }
  }
}

std::vector<std::string> filesIn(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// A report that reaches the file size limit is a write that fails, logged
// and ended with 1, not a signal that ends the engine (153).
TEST(PerformanceTestRun, ReportPastTheFileSizeLimitFailsTheRun) {
  qortest::TempDir dir;
  dir.write("one.cfg", std::string("[general]\noutput-filename=r.txt\n[targets]\n") + kSmallTarget);
  std::string command = "ulimit -f 0; exec";
  for (const std::string& word : with({QOR_CORVANT, "--streaming-protocol=fake", "--performance-test",
                                       "--performance-test-cfg-file=one.cfg", "--gst-debug=corvant:4"},
                                      kTestPattern))
    command += " '" + word + "'";
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = 60s;
  options.env = {{"GST_DEBUG_NO_COLOR", "1"}};
  const qortest::ProcessResult result = qortest::runProcess({"/bin/sh", "-c", command}, options);
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  expectLoggedOnly(result.err, "Impossible to write the performance test report file [r.txt]");
}

// "auto" names the report after the local date and time; the file is made
// even when no test runs (which fails the run).
TEST(PerformanceTestRun, AutoReportName) {
  qortest::TempDir dir;
  dir.write("empty.cfg", "");
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  const qortest::ProcessResult result =
      qortest::runProcess({QOR_CORVANT, "--performance-test", "--streaming-protocol=fake",
                           "--performance-test-cfg-file=empty.cfg", "--performance-test-out-file=auto"},
                          options);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_EQ(result.err, "");
  std::vector<std::string> reports;
  for (const std::string& name : filesIn(dir.path()))
    if (name != "empty.cfg") reports.push_back(name);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(reports[0], std::regex("performance_test_results-20[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-"
                                              "[0-9]{2}\\.txt")))
      << reports[0];
  EXPECT_EQ(qortest::readFile(dir.file(reports[0])), "");
}

}  // namespace
