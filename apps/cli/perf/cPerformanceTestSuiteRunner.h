#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cAppArguments.h"
#include "cPerformanceTestConfiguration.h"
#include "cSampleStatsCollector.h"
#include "core/QorFiles.h"
#include "metrics/cCaptureAndStreamingStats.h"

namespace korr::qor {
class cCaptureAndStreamingPipeline;
}

namespace korr::qor::qorapp {

// Runs every source against every target in the enabled test cases and
// writes the report: per test a name line, per case a header and its check
// lines.
class cPerformanceTestSuiteRunner {
 public:
  using Pipeline = std::shared_ptr<cCaptureAndStreamingPipeline>;
  using Wait = std::function<void(std::chrono::seconds)>;

  explicit cPerformanceTestSuiteRunner(std::ostream& standardOutput = std::cout);

  // True when the report could be written, at least one check ran, and
  // every test case that ran was built and passed all its checks. A report
  // file that cannot be opened (or is no regular file) runs no case; one
  // that cannot be written stops the suite there. Why a run failed without
  // a failed check (a report file it could not use, no check at all) goes
  // to the engine's log.
  bool run(const cPerformanceTestConfiguration* configuration);

  // Each takes the test name and the elements of its argument line; true
  // when the arguments parse and a pipeline is built (the full test also
  // when it skips itself for the measuring output).
  bool runCaptureOnlyTest(const std::string& testName, std::vector<std::string> arguments);
  bool runCaptureAndEncodingTest(const std::string& testName, std::vector<std::string> arguments);
  bool runFullTest(const std::string& testName, std::vector<std::string> arguments);

  // Each writes one check line (none when the check does not apply to the
  // output) and answers whether it passed.
  bool checkCaptureFramerate(const cAppArguments& arguments, const Pipeline& pipeline);
  bool checkEncodingFramerate(const cAppArguments& arguments, const Pipeline& pipeline);
  bool checkEncodingBitrate(const cAppArguments& arguments, const Pipeline& pipeline);
  bool checkStreamingBitrate(const cAppArguments& arguments, const Pipeline& pipeline);

  // Called on the pipeline's bus thread once a second.
  void onSample(cCaptureAndStreamingSampleStats sample);
  void writeReportLine(const std::string& text);

  // How a test case waits while its pipeline runs; tests shorten it.
  void setWait(Wait wait) { waitForTestDuration = std::move(wait); }
  // The series the checks read; a test case replaces it when its pipeline starts.
  void setCollector(std::shared_ptr<cSampleStatsCollector> next) { collector = std::move(next); }
  const cCaptureAndStreamingSampleStats& getLastSample() const { return lastSample; }

 private:
  enum class TestCase { CaptureOnly, CaptureAndEncoding, Full };
  enum class Verdict { Skipped, Passed, Failed };
  bool runTestCase(TestCase testCase, const std::string& testName, std::vector<std::string> arguments);
  Verdict checkFramerate(const cAppArguments& arguments, const char* series, const char* label);
  Verdict checkBitrate(const cAppArguments& arguments, const char* series, const char* label);
  Verdict writeCheck(bool success, const char* label, const std::string& target, const char* series, int decimals);
  // The running collector, or an empty one before any run.
  const cSampleStatsCollector& measurements() const;
  // Says once that the report file cannot be written; the suite then stops.
  void reportUnwritable();
  // Why a suite that has run ran no check.
  std::string whyNothingWasChecked() const;

  const cPerformanceTestConfiguration* configuration = nullptr;
  FileDescriptor reportFile;
  std::string reportName;
  bool reportBroken = false;
  cCaptureAndStreamingSampleStats lastSample;
  std::shared_ptr<cSampleStatsCollector> collector;
  std::ostream& out;
  Wait waitForTestDuration;
  bool allPassed = true;
  int checksRun = 0;
  int casesNotBuilt = 0;
};

// One check line of the report, with the statistics in fixed-point notation.
std::string formatCheckLine(bool success, const std::string& label, const std::string& target, double mean, double min,
                            double max, double last, int decimals);

}  // namespace korr::qor::qorapp
