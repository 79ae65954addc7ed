// The collector and the check lines, from synthetic sample series: the
// exact report text each check writes, and where the report goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cAppArguments.h"
#include "cPerformanceTestSuiteRunner.h"
#include "cSampleStatsCollector.h"
#include "qortest/LogCapture.h"
#include "qortest/Process.h"

namespace korr::qor::qorapp {
namespace {

TEST(SampleStatsCollector, DropsSamplesBeforeTheStartTime) {
  cSampleStatsCollector collector;
  collector.setStartTime(5.0);
  EXPECT_FALSE(collector.addSample("fps", 99.0, 4.99, 4.99));
  EXPECT_TRUE(collector.addSample("fps", 30.0, 5.0, 5.0));
  EXPECT_TRUE(collector.addSample("fps", 20.0, 6.0, 6.0));
  EXPECT_TRUE(collector.addSample("fps", 25.0, 7.0, 7.0));
  EXPECT_DOUBLE_EQ(collector.getMean("fps"), 25.0);
  EXPECT_DOUBLE_EQ(collector.getLast("fps"), 25.0);
  EXPECT_DOUBLE_EQ(collector.getMin("fps"), 20.0);
  EXPECT_DOUBLE_EQ(collector.getMax("fps"), 30.0);
  for (double value :
       {collector.getMean("kbps"), collector.getLast("kbps"), collector.getMin("kbps"), collector.getMax("kbps")})
    EXPECT_DOUBLE_EQ(value, -1.0);
}

cAppArguments argumentsOf(std::vector<std::string> elements) {
  cAppArguments arguments;
  EXPECT_EQ(arguments.parseArgumentElements(elements, false), 0);
  return arguments;
}

enum class Check { CaptureFps, EncodeFps, EncodeKbps, StreamingKbps };

struct CheckCase {
  const char* name;
  Check check;
  std::vector<std::string> arguments;
  std::vector<double> values;  // one sample a second from 5 s on
  bool passes;
  std::string line;  // the whole report text the check writes
};

const std::vector<std::string> kSrt = {"srt://127.0.0.1:9000"};
const std::vector<std::string> kFake = {"--streaming-protocol=fake"};
const std::vector<std::string> kPlay = {"--streaming-protocol=play"};

std::vector<CheckCase> checkCases() {
  return {
      {"FramerateWithinTwo",
       Check::CaptureFps,
       kFake,
       {29.0, 30.0, 31.0},
       true,
       "\t\t[SUCCESS] Check Video Capture Framerate:  Target: [30.00], Average: [30.00], Min: [29.00], Max: [31.00], "
       "Last: [31.00]\n"},
      {"LastTwoAwayFails",
       Check::CaptureFps,
       kFake,
       {30.0, 30.0, 32.0},
       false,
       "\t\t[FAILURE] Check Video Capture Framerate:  Target: [30.00], Average: [30.67], Min: [30.00], Max: [32.00], "
       "Last: [32.00]\n"},
      {"MeanTwoAwayFails",
       Check::EncodeFps,
       {"--streaming-protocol=fake", "--framerate=60"},
       {57.0, 58.0, 59.0},
       false,
       "\t\t[FAILURE] Check Video Encoding Framerate: Target: [60.00], Average: [58.00], Min: [57.00], Max: [59.00], "
       "Last: [59.00]\n"},
      {"FractionalTarget",
       Check::EncodeFps,
       {"--streaming-protocol=fake", "--framerate=30000/1001"},
       {29.9651, 29.97, 29.976},
       true,
       "\t\t[SUCCESS] Check Video Encoding Framerate: Target: [29.97], Average: [29.97], Min: [29.97], Max: [29.98], "
       "Last: [29.98]\n"},
      {"NoFramesMeasured",
       Check::CaptureFps,
       kFake,
       {},
       false,
       "\t\t[FAILURE] Check Video Capture Framerate:  Target: [30.00], Average: [-1.00], Min: [-1.00], Max: [-1.00], "
       "Last: [-1.00]\n"},
      {"BitrateAtTheFloorFails",
       Check::EncodeKbps,
       kFake,
       {50.0, 50.0},
       false,
       "\t\t[FAILURE] Check Video Encoding Bitrate:   Target: [5000], Average: [50], Min: [50], Max: [50], "
       "Last: [50]\n"},
      {"BitrateJustAboveTheFloorPasses",
       Check::EncodeKbps,
       {"--streaming-protocol=fake", "--bitrate=900"},
       {50.01, 50.01},
       true,
       "\t\t[SUCCESS] Check Video Encoding Bitrate:   Target: [900], Average: [50], Min: [50], Max: [50], "
       "Last: [50]\n"},
      {"BitrateRounded",
       Check::StreamingKbps,
       kSrt,
       {4999.5, 1200.4, 2500.0},
       true,
       "\t\t[SUCCESS] Check Streaming Bitrate:        Target: [5000], Average: [2900], Min: [1200], Max: [5000], "
       "Last: [2500]\n"},
      {"LastBitrateLowFails",
       Check::StreamingKbps,
       kSrt,
       {4000.0, 4000.0, 10.0},
       false,
       "\t\t[FAILURE] Check Streaming Bitrate:        Target: [5000], Average: [2670], Min: [10], Max: [4000], "
       "Last: [10]\n"},
      {"NoBitrateMeasured",
       Check::StreamingKbps,
       kSrt,
       {},
       false,
       "\t\t[FAILURE] Check Streaming Bitrate:        Target: [5000], Average: [-1], Min: [-1], Max: [-1], "
       "Last: [-1]\n"},
      // Outputs that carry no such measurement write no line at all.
      {"NoStreamingBitrateForTheMeasuringOutput", Check::StreamingKbps, kFake, {4000.0}, false, ""},
      {"NoStreamingBitrateForThePreview", Check::StreamingKbps, kPlay, {4000.0}, false, ""},
      {"NoEncodingBitrateForThePreview", Check::EncodeKbps, kPlay, {4000.0}, false, ""},
  };
}

TEST(PerformanceTestChecks, LinesFromSyntheticSeries) {
  const std::map<Check, const char*> series = {{Check::CaptureFps, "video-capture-fps"},
                                               {Check::EncodeFps, "video-encode-fps"},
                                               {Check::EncodeKbps, "video-encode-kbps"},
                                               {Check::StreamingKbps, "streaming-kbps"}};
  for (const CheckCase& c : checkCases()) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    cPerformanceTestSuiteRunner runner(out);
    auto collector = std::make_shared<cSampleStatsCollector>();
    collector->setStartTime(5.0);
    double time = 5.0;
    for (double value : c.values) collector->addSample(series.at(c.check), value, time, time), time += 1.0;
    runner.setCollector(collector);

    const cAppArguments arguments = argumentsOf(c.arguments);
    bool passed = false;
    switch (c.check) {
      case Check::CaptureFps: passed = runner.checkCaptureFramerate(arguments, nullptr); break;
      case Check::EncodeFps: passed = runner.checkEncodingFramerate(arguments, nullptr); break;
      case Check::EncodeKbps: passed = runner.checkEncodingBitrate(arguments, nullptr); break;
      case Check::StreamingKbps: passed = runner.checkStreamingBitrate(arguments, nullptr); break;
    }
    EXPECT_EQ(passed, c.passes);
    EXPECT_EQ(out.str(), c.line);
  }
}

// Each sample feeds the four series; the first five seconds are not judged.
TEST(PerformanceTestChecks, SamplesFeedTheSeriesFromFiveSeconds) {
  std::ostringstream out;
  cPerformanceTestSuiteRunner runner(out);
  auto collector = std::make_shared<cSampleStatsCollector>();
  collector->setStartTime(5.0);
  runner.setCollector(collector);
  auto sample = [](double at, double fps, double kbps, double streamingKbps) {
    cCaptureAndStreamingSampleStats s;
    s.setCaptureFps(fps);
    s.setEncodeFps(fps - 1.0);
    s.setEncodeKbps(kbps);
    s.setStreamingKbps(streamingKbps);
    s.setTimeAndSource(cCaptureAndStreamingSampleStats::Seconds(at), cCaptureAndStreamingSampleStats::Seconds(at));
    return s;
  };
  runner.onSample(sample(4.99, 5.0, 1.0, 1.0));
  runner.onSample(sample(5.0, 30.0, 800.0, 900.0));
  runner.onSample(sample(6.0, 31.0, 1000.0, -1.0));
  EXPECT_DOUBLE_EQ(runner.getLastSample().getCaptureFps(), 31.0);

  const cAppArguments arguments = argumentsOf(kSrt);
  EXPECT_TRUE(runner.checkCaptureFramerate(arguments, nullptr));
  EXPECT_TRUE(runner.checkEncodingFramerate(arguments, nullptr));
  EXPECT_TRUE(runner.checkEncodingBitrate(arguments, nullptr));
  EXPECT_FALSE(runner.checkStreamingBitrate(arguments, nullptr));
  EXPECT_EQ(out.str(),
            "\t\t[SUCCESS] Check Video Capture Framerate:  Target: [30.00], Average: [30.50], Min: [30.00], Max: "
            "[31.00], Last: [31.00]\n"
            "\t\t[SUCCESS] Check Video Encoding Framerate: Target: [30.00], Average: [29.50], Min: [29.00], Max: "
            "[30.00], Last: [30.00]\n"
            "\t\t[SUCCESS] Check Video Encoding Bitrate:   Target: [5000], Average: [900], Min: [800], Max: [1000], "
            "Last: [1000]\n"
            "\t\t[FAILURE] Check Streaming Bitrate:        Target: [5000], Average: [450], Min: [-1], Max: [900], "
            "Last: [-1]\n");
}

// Test cases whose arguments do not parse write their names and headers but
// no checks, and fail the run, which says why it checked nothing; output
// mode 3 writes the file and standard output alike, mode 1 standard output
// only.
TEST(PerformanceTestChecks, ReportGoesWhereTheOutputModeSays) {
  qortest::TempDir dir;
  for (int32_t mode : {1, 3}) {
    SCOPED_TRACE(mode);
    cPerformanceTestConfiguration configuration;
    configuration.addSource("Source", "");
    configuration.addTarget("broken", "--no-such-option");
    configuration.setFullTestEnabled(false);
    // A report of an earlier run is replaced, not added to; without the file
    // bit it is left alone.
    const std::string earlier = "an earlier run's report\n";
    dir.write("report.txt", earlier);
    configuration.setOutputFilename(dir.file("report.txt"));
    configuration.setOutputMode(mode);
    std::ostringstream out;
    qortest::LogCapture log;
    cPerformanceTestSuiteRunner runner(out);
    EXPECT_FALSE(runner.run(&configuration));
    const std::string report = "Test 1.1 - Source -> broken\n\tTest Capture Only:\n\tTest Capture and Encoding Only:\n";
    EXPECT_EQ(out.str(), report);
    EXPECT_EQ(log.count("The performance test suite ran no check: no test case could be made from its arguments"), 1u);
    EXPECT_EQ(qortest::readFile(configuration.getOutputFilename()), mode == 3 ? report : earlier);
  }
}

// A suite of one small target, its report in the file and on out.
cPerformanceTestConfiguration smallSuite(const std::string& report) {
  cPerformanceTestConfiguration configuration;
  configuration.setOutputFilename(report);
  configuration.setOutputMode(3);
  configuration.setBaseArguments({"--streaming-protocol=fake", "--video-source-type=test", "--audio-source-id=-1"});
  configuration.addSource("Source", "");
  configuration.addTarget("small", "--width=320 --height=240");
  return configuration;
}

// A report that cannot be written fails the run before any test case, and
// so does one that is no regular file: a FIFO would hold the suite until
// someone reads (the one here has a reader, so that the test itself cannot
// hang; the engine's own test has one without), a device takes what it
// likes.
TEST(PerformanceTestChecks, ReportFileThatCannotBeWrittenStopsTheRun) {
  qortest::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("read-fifo").c_str(), 0600), 0);
  const int reader = open(dir.file("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string refused = "Impossible to open the performance test report file [";
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("no-such-folder/report.txt"),
       refused + dir.file("no-such-folder/report.txt") + "]: No such file or directory"},
      {dir.file("read-fifo"), refused + dir.file("read-fifo") + "]: not a regular file"},
      {"/dev/full", refused + "/dev/full]: not a regular file"},
      {dir.path(), refused + dir.path() + "]: Is a directory"}};
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    const cPerformanceTestConfiguration configuration = smallSuite(file);
    std::ostringstream out;
    qortest::LogCapture log;
    cPerformanceTestSuiteRunner runner(out);
    bool waited = false;
    runner.setWait([&](std::chrono::seconds) { waited = true; });
    EXPECT_FALSE(runner.run(&configuration));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{message});
    EXPECT_FALSE(waited) << "a test case ran";
  }
  char nothing;
  EXPECT_EQ(read(reader, &nothing, 1), 0) << "the report reached the FIFO";
  close(reader);
}

// Runs the small suite into a report that takes 8 bytes, shows what came
// to the log and exits with 1 when the run failed without a case.
[[noreturn]] void runIntoReportThatTakesEightBytes() {
  qortest::TempDir dir;
  const std::string report = dir.file("report.txt");
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &limit);
  const cPerformanceTestConfiguration configuration = smallSuite(report);
  std::ostringstream out;
  std::string logged;
  {
    qortest::LogCapture log;
    cPerformanceTestSuiteRunner runner(out);
    bool waited = false;
    runner.setWait([&](std::chrono::seconds) { waited = true; });
    const bool passed = runner.run(&configuration);
    for (const std::string& line : log.lines()) logged += line + "\n";
    if (passed || waited) std::exit(2);
  }
  // The death test keeps what comes on standard error in a file too.
  limit.rlim_cur = before;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::fprintf(stderr, "out[%s] log[%s] file[%s]", out.str().c_str(), logged.c_str(),
               qortest::readFile(report).c_str());
  std::filesystem::remove_all(dir.path());
  std::exit(1);
}

// A regular report whose writes fail (here: past the file size limit)
// stops the suite after the line that failed. The child runs it in a folder
// of its own and shows what it got.
TEST(PerformanceTestChecksDeathTest, ReportWhoseWritesFailStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runIntoReportThatTakesEightBytes(), ::testing::ExitedWithCode(1),
              "out\\[Test 1\\.1 - Source -> small\n\\] "
              "log\\[Impossible to write the performance test report file \\[[^]]*/report\\.txt\\]\n\\] "
              "file\\[Test 1\\.1\\]");
}

// A suite that checks nothing has passed nothing: false, and why in the
// log, before any case waits out its duration.
TEST(PerformanceTestChecks, SuiteThatChecksNothingFails) {
  const struct {
    const char* name;
    std::function<void(cPerformanceTestConfiguration&)> change;
    std::string out;
    std::string why;
  } cases[] = {
      {"no target",
       [](auto& c) {
         c = cPerformanceTestConfiguration();
         c.addSource("Source", "");
       },
       "", "the configuration holds no target"},
      {"no source",
       [](auto& c) {
         c = cPerformanceTestConfiguration();
         c.addTarget("small", "");
       },
       "", "the configuration holds no source"},
      {"every case disabled",
       [](auto& c) {
         c.setCaptureOnlyEnabled(false);
         c.setCaptureAndEncodingEnabled(false);
         c.setFullTestEnabled(false);
       },
       "Test 1.1 - Source -> small\n", "every test case is disabled"},
      {"only the full case, for a fake output",
       [](auto& c) {
         c.setCaptureOnlyEnabled(false);
         c.setCaptureAndEncodingEnabled(false);
       },
       "Test 1.1 - Source -> small\n", "the full test case, the only one enabled, is left out for a fake output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cPerformanceTestConfiguration configuration = smallSuite("");
    c.change(configuration);
    configuration.setOutputMode(1);
    std::ostringstream out;
    qortest::LogCapture log;
    cPerformanceTestSuiteRunner runner(out);
    bool waited = false;
    runner.setWait([&](std::chrono::seconds) { waited = true; });
    EXPECT_FALSE(runner.run(&configuration));
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(log.count("The performance test suite ran no check: " + c.why), 1u);
    EXPECT_FALSE(waited);
  }
}

}  // namespace
}  // namespace korr::qor::qorapp
