// The collector and the check lines, from synthetic sample series: the
// exact report text each check writes, and where the report goes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cAppArguments.h"
#include "cPerformanceTestSuiteRunner.h"
#include "cSampleStatsCollector.h"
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
// no checks, and fail the run; output mode 3 writes the file and standard
// output alike, mode 1 standard output only.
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
    std::ostringstream out, err;
    cPerformanceTestSuiteRunner runner(out, err);
    EXPECT_FALSE(runner.run(&configuration));
    const std::string report = "Test 1.1 - Source -> broken\n\tTest Capture Only:\n\tTest Capture and Encoding Only:\n";
    EXPECT_EQ(out.str(), report);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(qortest::readFile(configuration.getOutputFilename()), mode == 3 ? report : earlier);
  }
}

// A report that cannot be written fails the run before any test case: one
// that cannot be opened before anything is written, one whose writes fail
// after the first line.
TEST(PerformanceTestChecks, ReportFileThatCannotBeWrittenStopsTheRun) {
  qortest::TempDir dir;
  struct Case {
    std::string file;
    std::string out;
    std::string err;
  };
  const Case cases[] = {{dir.file("no-such-folder/report.txt"), "",
                         "Impossible to open the performance test report file [" +
                             dir.file("no-such-folder/report.txt") + "]: No such file or directory\n"},
                        {"/dev/full", "Test 1.1 - Source -> small\n",
                         "Impossible to write the performance test report file [/dev/full]\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    cPerformanceTestConfiguration configuration;
    configuration.setOutputFilename(c.file);
    configuration.setOutputMode(3);
    configuration.setBaseArguments({"--streaming-protocol=fake", "--video-source-type=test", "--audio-source-id=-1"});
    configuration.addSource("Source", "");
    configuration.addTarget("small", "--width=320 --height=240");
    std::ostringstream out, err;
    cPerformanceTestSuiteRunner runner(out, err);
    bool waited = false;
    runner.setWait([&](std::chrono::seconds) { waited = true; });
    EXPECT_FALSE(runner.run(&configuration));
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_FALSE(waited) << "a test case ran";
  }
}

}  // namespace
}  // namespace korr::qor::qorapp
