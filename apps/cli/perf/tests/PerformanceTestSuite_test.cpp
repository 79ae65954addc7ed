// The runner over real pipelines: which tests and cases a suite runs, in
// which order and under which names, and the preview output running without
// a display (the fixture ranks the framework's fake sinks first).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "PerformanceTestMode.h"
#include "QorStaticPlugins.h"
#include "ReportCheckLines.h"
#include "cAppArguments.h"
#include "cPerformanceTestConfiguration.h"
#include "cPerformanceTestSuiteRunner.h"
#include "qortest/StreamServers.h"

namespace korr::qor::qorapp {
namespace {

class PerformanceTestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerStaticPlugins();
    // No display and no sound output here: the preview's automatic sinks
    // are to pick the framework's fake sinks, as they would a real one.
    for (const char* name : {"fakevideosink", "fakeaudiosink"}) {
      GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
      ASSERT_NE(feature, nullptr) << name;
      gst_plugin_feature_set_rank(feature, GST_RANK_PRIMARY + 100);
      gst_object_unref(feature);
    }
  }

  // Runs the suite; test cases that only show the report's shape do not wait.
  std::string run(const cPerformanceTestConfiguration& configuration, bool wait, bool& passed) {
    std::ostringstream out;
    cPerformanceTestSuiteRunner runner(out);
    if (!wait) runner.setWait([](std::chrono::seconds) {});
    passed = runner.run(&configuration);
    return out.str();
  }
};

// Every check line reduced to its verdict and label.
std::string shape(const std::string& report) { return std::regex_replace(report, std::regex("Target: \\[.*"), "..."); }

cAppArguments commandLine(std::vector<std::string> elements) {
  cAppArguments arguments;
  EXPECT_EQ(arguments.parseArgumentElements(elements, false), 0);
  return arguments;
}

const char* kNoMeasureFull =
    "\tTest Capture Only:\n"
    "\t\t[FAILURE] Check Video Capture Framerate:  ...\n"
    "\tTest Capture and Encoding Only:\n"
    "\t\t[FAILURE] Check Video Capture Framerate:  ...\n"
    "\t\t[FAILURE] Check Video Encoding Framerate: ...\n"
    "\t\t[FAILURE] Check Video Encoding Bitrate:   ...\n";

TEST_F(PerformanceTestSuite, BuiltInSuiteRunsBothTargetsInThreeCases) {
  qortest::SrtListener receiver;
  ASSERT_TRUE(receiver.ok()) << receiver.log();
  cPerformanceTestConfiguration configuration;
  setUpPerformanceTestConfiguration(
      commandLine({"--performance-test", "--video-source-type=test", "--audio-source-id=-1",
                   receiver.url() + "?streamid=#!::r=live,m=publish"}),
      configuration);
  bool passed = true;
  const std::string report = run(configuration, false, passed);
  const std::string full =
      "\tTest Capture, Encoding and Streaming (full):\n"
      "\t\t[FAILURE] Check Video Capture Framerate:  ...\n"
      "\t\t[FAILURE] Check Video Encoding Framerate: ...\n"
      "\t\t[FAILURE] Check Video Encoding Bitrate:   ...\n"
      "\t\t[FAILURE] Check Streaming Bitrate:        ...\n";
  EXPECT_EQ(shape(report), std::string("Test 1.1 - Source -> 1920x1080@30-5mbps\n") + kNoMeasureFull + full +
                               "Test 1.2 - Source -> 1920x1080@60-15mbps\n" + kNoMeasureFull + full);
  // Without a measured second nothing passes; the targets still show.
  EXPECT_NE(report.find("Target: [60.00], Average: [-1.00], Min: [-1.00], Max: [-1.00], Last: [-1.00]"),
            std::string::npos);
  EXPECT_NE(report.find("Target: [15000], Average: [-1]"), std::string::npos);
  EXPECT_FALSE(passed);
}

// Names by plain text order, numbered per source; with the measuring output
// in the base the full case writes nothing, not even its header.
TEST_F(PerformanceTestSuite, SourcesAndTargetsRunInNameOrder) {
  cPerformanceTestConfiguration configuration;
  configuration.setBaseArguments({"--streaming-protocol=fake", "--video-source-type=test", "--audio-source-id=-1"});
  for (const char* name : {"b", "a"}) configuration.addSource(name, "");
  configuration.addTarget("small", "--width=320 --height=240");
  configuration.addTarget("Large", "--width=640 --height=480");
  configuration.setOutputMode(1);
  bool passed = true;
  EXPECT_EQ(shape(run(configuration, false, passed)),
            std::string("Test 1.1 - a -> Large\n") + kNoMeasureFull + "Test 1.2 - a -> small\n" + kNoMeasureFull +
                "Test 1.1 - b -> Large\n" + kNoMeasureFull + "Test 1.2 - b -> small\n" + kNoMeasureFull);
}

// The preview on a machine without display or sound output: the full case
// runs for its whole duration, measures both frame rates (the preview keeps
// the target's rate) and judges no bitrate. Whether the machine keeps up
// from the first measured second on is not the question (one slowed down
// by a sanitizer is still starting then): each verdict must be what the
// rule gives for its own figures, and the run passes when both checks do.
TEST_F(PerformanceTestSuite, PreviewRunsHeadless) {
  cPerformanceTestConfiguration configuration;
  configuration.setBaseArguments({"--streaming-protocol=play", "--video-source-type=test", "--audio-source-type=test"});
  configuration.addSource("Pattern", "");
  configuration.addTarget("320x240@30", "--width=320 --height=240 --framerate=30");
  configuration.setCaptureOnlyEnabled(false);
  configuration.setCaptureAndEncodingEnabled(false);
  configuration.setOutputMode(1);
  bool passed = false;
  const std::string report = run(configuration, true, passed);
  EXPECT_TRUE(std::regex_match(report, std::regex("Test 1\\.1 - Pattern -> 320x240@30\n"
                                                  "\tTest Capture, Encoding and Streaming \\(full\\):\n"
                                                  "\t\t\\[(SUCCESS|FAILURE)\\] Check Video Capture Framerate:  .*\n"
                                                  "\t\t\\[(SUCCESS|FAILURE)\\] Check Video Encoding Framerate: .*\n")))
      << report;
  const std::vector<perftest::CheckLine> lines = perftest::checkLinesOf(report);
  ASSERT_EQ(lines.size(), 2u) << report;
  for (const perftest::CheckLine& line : lines) EXPECT_GE(line.max, 28.0) << line.label << "\n" << report;
  EXPECT_EQ(passed, perftest::expectVerdictsFromTheFigures(lines)) << report;
}

}  // namespace
}  // namespace korr::qor::qorapp
