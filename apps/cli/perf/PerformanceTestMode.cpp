#include "PerformanceTestMode.h"

#include <algorithm>

#include "cPerformanceTestSuiteRunner.h"
#include "core/QorLog.h"

namespace korr::qor::qorapp {
namespace {

constexpr const char* kModeFlag = "--performance-test";

}  // namespace

std::vector<std::string> performanceTestBaseArguments(const std::vector<std::string>& elements) {
  // Only the flag itself goes: options whose names start with the same
  // letters (the configuration and report file options) stay whole.
  std::vector<std::string> base;
  std::copy_if(elements.begin(), elements.end(), std::back_inserter(base),
               [](const std::string& element) { return element != kModeFlag; });
  return base;
}

bool setUpPerformanceTestConfiguration(const cAppArguments& arguments, cPerformanceTestConfiguration& configuration,
                                       std::string* problem) {
  configuration.setOutputFilename(arguments.getPerformanceTestOutFile());
  configuration.setBaseArguments(performanceTestBaseArguments(arguments.argumentElements));

  bool readable = true;
  if (const std::string file = arguments.getPerformanceTestCfgFile(); !file.empty()) {
    readable = parsePerformanceTestConfigFile(file, configuration, problem);
    if (configuration.getSources().empty()) configuration.addSource("Source", "");
  } else {
    configuration.setCaptureOnlyEnabled(true);
    configuration.setCaptureAndEncodingEnabled(true);
    configuration.setFullTestEnabled(true);
    configuration.addSource("Source", "");
    configuration.setTestDuration(10);
    configuration.addTarget("1920x1080@30-5mbps", "--width=1920 --height=1080 --framerate=30 --bitrate=5000");
    configuration.addTarget("1920x1080@60-15mbps", "--width=1920 --height=1080 --framerate=60 --bitrate=15000");
  }

  configuration.setOutputMode(configuration.getOutputFilename().empty()
                                  ? cPerformanceTestConfiguration::kOutputToStandardOutput
                                  : cPerformanceTestConfiguration::kOutputToStandardOutput |
                                        cPerformanceTestConfiguration::kOutputToFile);
  return readable;
}

int runPerformanceTestMode(const cAppArguments& arguments, std::ostream& standardOutput) {
  cPerformanceTestConfiguration configuration;
  std::string problem;
  const bool readable = setUpPerformanceTestConfiguration(arguments, configuration, &problem);
  if (!readable) {
    // Without its file the suite is not the one asked for: nothing runs, and
    // an empty report must not pass for a successful one. The user sees the
    // exit code; why is for the log.
    QOR_LOG() << "Impossible to read the performance test configuration file [" << arguments.getPerformanceTestCfgFile()
              << "]: " << problem;
    return 1;
  }
  cPerformanceTestSuiteRunner runner(standardOutput);
  return runner.run(&configuration) ? 0 : 1;
}

}  // namespace korr::qor::qorapp
