/*
 * Turns each source and target pair into one argument list, builds a pipeline from it for each
 * enabled test case, lets that run for the configured time and judges what was measured. Samples
 * come in through onSample on the pipeline's bus thread and land in the collector, which the
 * checks read once the pipeline has stopped. Verdicts travel through allPassed, checksRun and
 * casesNotBuilt, reset at the start of a run, rather than through the return values of the cases.
 * Report text passes through writeReportLine, where a failed write sets the flag that ends the
 * loops.
 */
#include "cPerformanceTestSuiteRunner.h"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ArgumentString.h"
#include "QorPipelineBuilder.h"
#include "QorStatus.h"
#include "core/QorLog.h"
#include "pipeline/cCaptureAndStreamingPipeline.h"

namespace korr::qor::qorapp {
namespace {

// These names tie onSample to the checks: a name that differs between the two reads as an empty
// series, whose statistics are -1, and the check fails.
constexpr const char* kCaptureFps = "video-capture-fps";
constexpr const char* kEncodeFps = "video-encode-fps";
constexpr const char* kEncodeKbps = "video-encode-kbps";
constexpr const char* kStreamingKbps = "streaming-kbps";

// The first seconds of a run are the pipeline settling: not judged.
constexpr double kMeasuringStartSeconds = 5.0;
// A frame rate passes within this distance of its target; a bitrate above
// this floor, whatever was configured.
constexpr double kFramerateTolerance = 2.0;
// The comparison is strict: 50.0 fails and 50.01 passes.
constexpr double kBitrateFloorKbps = 50.0;

// Rounds for the report only. Verdicts use the full value, so a bitrate of 50.01 passes although
// it is printed as 50.
std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

}  // namespace

// The label stands directly between the bracket and "Target:", so it has to bring its own blanks.
std::string formatCheckLine(bool success, const std::string& label, const std::string& target, double mean, double min,
                            double max, double last, int decimals) {
  return std::string("\t\t[") + (success ? "SUCCESS" : "FAILURE") + "]" + label + "Target: [" + target +
         "], Average: [" + fixed(mean, decimals) + "], Min: [" + fixed(min, decimals) + "], Max: [" +
         fixed(max, decimals) + "], Last: [" + fixed(last, decimals) + "]\n";
}

// Keeps a reference to the stream, which must outlive the runner. The default wait blocks the
// calling thread for the whole duration.
cPerformanceTestSuiteRunner::cPerformanceTestSuiteRunner(std::ostream& standardOutput)
    : out(standardOutput),
      waitForTestDuration([](std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }) {}

// The suite must not be null. Its pointer is kept without ownership and stays set after the
// return, where writeReportLine still reads it.
bool cPerformanceTestSuiteRunner::run(const cPerformanceTestConfiguration* suite) {
  configuration = suite;
  allPassed = true;
  checksRun = 0;
  casesNotBuilt = 0;
  reportName.clear();
  reportBroken = false;
  const bool toFile = configuration->getOutputMode() & cPerformanceTestConfiguration::kOutputToFile;
  if (toFile) {
    reportName = resolveReportFilename(configuration->getOutputFilename());
    // Only a regular file: a FIFO would hold the suite until someone reads.
    std::string problem;
    reportFile = openRegularFileForWriting(reportName, &problem);
    if (!reportFile) {
      // A report that was asked for and cannot be written is no success:
      // found out before the suite's minutes are spent, and nothing runs.
      QOR_LOG() << "Impossible to open the performance test report file [" << reportName << "]: " << problem;
      return false;
    }
  }

  // Every line goes to the report as it is made: one that cannot be written
  // (a full device) stops the suite before its next test case.
  for (const auto& [sourceName, sourceArguments] : configuration->getSources()) {
    // Restarts for each source: two sources with two targets give 1.1, 1.2, 1.1, 1.2, told apart
    // by the source name in the line.
    int targetCounter = 1;
    // getTargets() returns a copy that the loop keeps alive, so the references to names and
    // arguments hold for the whole body.
    for (const auto& [targetName, targetArguments] : configuration->getTargets()) {
      const std::string testName = "Test 1." + std::to_string(targetCounter) + " - " + sourceName + " -> " + targetName;
      writeReportLine(testName + "\n");
      // The base elements stay as the command line gave them; the texts of
      // the configuration file are split as any argument line is.
      std::vector<std::string> arguments = configuration->getBaseArguments();
      // Source before target: as later options override earlier ones, a target wins over its
      // source, and both win over the base elements.
      for (const std::string* text : {&sourceArguments, &targetArguments})
        for (std::string& token : splitArgumentString(*text)) arguments.push_back(std::move(token));
      // Each case receives its own copy of the arguments, so the options one case appends don't
      // reach the next. The flag is tested again before each because the case before may have set
      // it. The results are dropped: failures are already in allPassed.
      if (!reportBroken && configuration->isCaptureOnlyEnabled()) runCaptureOnlyTest(testName, arguments);
      if (!reportBroken && configuration->isCaptureAndEncodingEnabled()) runCaptureAndEncodingTest(testName, arguments);
      if (!reportBroken && configuration->isFullTestEnabled()) runFullTest(testName, arguments);
      if (reportBroken) break;
      ++targetCounter;
    }
    if (reportBroken) break;
  }

  reportFile.reset();
  // Nothing measured is nothing passed: an empty report is no success.
  if (checksRun == 0 && !reportBroken) {
    QOR_LOG() << "The performance test suite ran no check: " << whyNothingWasChecked();
    allPassed = false;
  }
  return allPassed;
}

// Goes from the outside in, and the last answer is reached by elimination. A capture case that was
// built has written a framerate check, so with no check and no failed build, what remains is a
// full case that skipped itself.
std::string cPerformanceTestSuiteRunner::whyNothingWasChecked() const {
  if (configuration->getSources().empty()) return "the configuration holds no source";
  if (configuration->getTargets().empty()) return "the configuration holds no target";
  if (!configuration->isCaptureOnlyEnabled() && !configuration->isCaptureAndEncodingEnabled() &&
      !configuration->isFullTestEnabled())
    return "every test case is disabled";
  if (casesNotBuilt > 0) return "no test case could be made from its arguments";
  return "the full test case, the only one enabled, is left out for a fake output";
}

// The flag is tested between test cases, not inside them: a case whose header line fails still
// runs to its end, with its lines going to standard output if that is enabled.
void cPerformanceTestSuiteRunner::reportUnwritable() {
  if (!reportBroken) QOR_LOG() << "Impossible to write the performance test report file [" << reportName << "]";
  reportBroken = true;
  allPassed = false;
}

// Like its two siblings, relies on the configuration that run() sets, from which the test duration
// is read.
bool cPerformanceTestSuiteRunner::runCaptureOnlyTest(const std::string& testName, std::vector<std::string> arguments) {
  return runTestCase(TestCase::CaptureOnly, testName, std::move(arguments));
}

bool cPerformanceTestSuiteRunner::runCaptureAndEncodingTest(const std::string& testName,
                                                            std::vector<std::string> arguments) {
  return runTestCase(TestCase::CaptureAndEncoding, testName, std::move(arguments));
}

bool cPerformanceTestSuiteRunner::runFullTest(const std::string& testName, std::vector<std::string> arguments) {
  return runTestCase(TestCase::Full, testName, std::move(arguments));
}

// True means that the case ran or was skipped on purpose, not that its checks passed; that is
// recorded in allPassed.
bool cPerformanceTestSuiteRunner::runTestCase(TestCase testCase, const std::string& testName,
                                              std::vector<std::string> arguments) {
  // Options appended last override the same options given before them.
  if (testCase == TestCase::CaptureOnly) {
    arguments.insert(arguments.end(), {"--streaming-protocol=fake", "--skip-encoding"});
    writeReportLine("\tTest Capture Only:\n");
  } else if (testCase == TestCase::CaptureAndEncoding) {
    arguments.emplace_back("--streaming-protocol=fake");
    writeReportLine("\tTest Capture and Encoding Only:\n");
  }

  // A case that never ran has passed nothing: it fails the suite.
  auto notCreated = [&] {
    QOR_LOG() << "Error during creation of [" << testName << "]";
    allPassed = false;
    ++casesNotBuilt;
    return false;
  };
  auto caseArguments = std::make_unique<cAppArguments>();
  if (caseArguments->parseArgumentElements(std::move(arguments), false) != status::Success) return notCreated();

  if (testCase == TestCase::Full) {
    // A null output is not taken for a fake one, and the case goes on. The skip leaves allPassed
    // and checksRun alone, so a suite of nothing but skips is caught at the end of run().
    if (const StreamingOutput* output = streamingOutputOf(caseArguments->getStreamingKind());
        output && output->place == OutputPlace::Nowhere) {
      QOR_LOG() << "Capture, encoding and Streaming testcase disable for a fake streaming";
      return true;
    }
    // Written after the parsing, unlike the other two headers, because the kind of output is known
    // only now. A full case whose arguments don't parse therefore leaves no header.
    writeReportLine("\tTest Capture, Encoding and Streaming (full):\n");
  }

  Pipeline pipeline;
  try {
    BuiltPipeline built = buildPipelineFromArguments(*caseArguments);
    // A failing status and an exception both leave the pipeline empty, so the one test below
    // covers them.
    if (built.status == status::Success) pipeline = built.pipeline;
  } catch (const std::invalid_argument&) {
    // A monitor index or window handle that is no number: no pipeline.
  } catch (const std::out_of_range&) {}
  if (!pipeline) return notCreated();

  pipeline->setPrintStats(false);
  auto measurements = std::make_shared<cSampleStatsCollector>();
  measurements->setStartTime(kMeasuringStartSeconds);
  // A fresh collector per case keeps earlier samples out of the statistics. It must be in place
  // before the pipeline starts, since onSample reads the pointer on another thread without a lock.
  collector = std::move(measurements);
  pipeline->setSampleCallback([this](cCaptureAndStreamingSampleStats sample) { onSample(std::move(sample)); });
  pipeline->startPipeline(false);
  // Has to last beyond the settling time, or the series stay empty and the checks fail. With 10
  // seconds and a sample a second, about the last five count.
  waitForTestDuration(std::chrono::seconds(configuration->getTestDuration()));
  // The stop ends the bus thread: from here on the collector is the main
  // thread's alone.
  pipeline->stopPipeline();

  // The results can be ignored here, as writeCheck has already noted a failure.
  checkCaptureFramerate(*caseArguments, pipeline);
  if (testCase != TestCase::CaptureOnly) {
    checkEncodingFramerate(*caseArguments, pipeline);
    checkEncodingBitrate(*caseArguments, pipeline);
  }
  if (testCase == TestCase::Full) checkStreamingBitrate(*caseArguments, pipeline);
  pipeline.reset();
  caseArguments.reset();
  return true;
}

// The last sample is kept even from the settling time, which the collector drops. Values go in
// unfiltered: streaming rates of 900 and -1 give a mean of 449.5.
void cPerformanceTestSuiteRunner::onSample(cCaptureAndStreamingSampleStats sample) {
  lastSample = sample;
  if (!collector) return;
  const double time = sample.getTime().count();
  const double sourceTime = sample.getSourceTime().count();
  collector->addSample(kCaptureFps, sample.getCaptureFps(), time, sourceTime);
  collector->addSample(kEncodeFps, sample.getEncodeFps(), time, sourceTime);
  collector->addSample(kEncodeKbps, sample.getEncodeKbps(), time, sourceTime);
  collector->addSample(kStreamingKbps, sample.getStreamingKbps(), time, sourceTime);
}

// A line that fails to reach the file still goes to standard output if the mode asks for it.
// Before any run there is no configuration, and standard output is used.
void cPerformanceTestSuiteRunner::writeReportLine(const std::string& text) {
  const int32_t mode =
      configuration ? configuration->getOutputMode() : cPerformanceTestConfiguration::kOutputToStandardOutput;
  if ((mode & cPerformanceTestConfiguration::kOutputToFile) && reportFile && !reportBroken) {
    if (!writeAll(reportFile.get(), text)) reportUnwritable();
  }
  if (mode & cPerformanceTestConfiguration::kOutputToStandardOutput) out << text << std::flush;
}

const cSampleStatsCollector& cPerformanceTestSuiteRunner::measurements() const {
  static const cSampleStatsCollector kNothingMeasured;
  return collector ? *collector : kNothingMeasured;
}

// Counts the check even when its line could not be written. The verdict comes from the caller; the
// statistics are read here just for printing.
cPerformanceTestSuiteRunner::Verdict cPerformanceTestSuiteRunner::writeCheck(bool success, const char* label,
                                                                             const std::string& target,
                                                                             const char* series, int decimals) {
  const cSampleStatsCollector& measured = measurements();
  writeReportLine(formatCheckLine(success, label, target, measured.getMean(series), measured.getMin(series),
                                  measured.getMax(series), measured.getLast(series), decimals));
  ++checksRun;
  if (!success) allPassed = false;
  return success ? Verdict::Passed : Verdict::Failed;
}

cPerformanceTestSuiteRunner::Verdict cPerformanceTestSuiteRunner::checkFramerate(const cAppArguments& arguments,
                                                                                 const char* series,
                                                                                 const char* label) {
  int num = 30;
  int den = 1;
  arguments.getFramerate(num, den);
  // Divides as doubles: 30000/1001 gives 29.97, where integers would give 29.
  const double target = static_cast<double>(num) / static_cast<double>(den);
  auto near = [&](double value) {
    return target - kFramerateTolerance < value && value < target + kFramerateTolerance;
  };
  const cSampleStatsCollector& measured = measurements();
  // Both must be near, so a late drift isn't hidden by a good average: 30, 30, 32 has a mean of
  // 30.67 but fails on its last value, as the limits themselves don't pass.
  const bool success = near(measured.getLast(series)) && near(measured.getMean(series));
  return writeCheck(success, label, fixed(target, 2), series, 2);
}

cPerformanceTestSuiteRunner::Verdict cPerformanceTestSuiteRunner::checkBitrate(const cAppArguments& arguments,
                                                                               const char* series, const char* label) {
  const cSampleStatsCollector& measured = measurements();
  // For 4000, 4000, 10 the mean is 2670, yet the last value fails the check. The configured
  // bitrate is printed as the target and not compared.
  const bool success = measured.getLast(series) > kBitrateFloorKbps && measured.getMean(series) > kBitrateFloorKbps;
  return writeCheck(success, label, std::to_string(arguments.bitrate), series, 0);
}

bool cPerformanceTestSuiteRunner::checkCaptureFramerate(const cAppArguments& arguments, const Pipeline&) {
  return checkFramerate(arguments, kCaptureFps, " Check Video Capture Framerate:  ") == Verdict::Passed;
}

bool cPerformanceTestSuiteRunner::checkEncodingFramerate(const cAppArguments& arguments, const Pipeline&) {
  return checkFramerate(arguments, kEncodeFps, " Check Video Encoding Framerate: ") == Verdict::Passed;
}

// False can also mean that the check does not apply; then no line is written and allPassed stays
// as it was.
bool cPerformanceTestSuiteRunner::checkEncodingBitrate(const cAppArguments& arguments, const Pipeline&) {
  // An output that always takes the video unencoded has no encoded bitrate
  // to judge.
  if (takesRawMedia(arguments.getStreamingKind(), false)) return false;
  return checkBitrate(arguments, kEncodeKbps, " Check Video Encoding Bitrate:   ") == Verdict::Passed;
}

bool cPerformanceTestSuiteRunner::checkStreamingBitrate(const cAppArguments& arguments, const Pipeline&) {
  // A preview and the measuring sink stream to no one.
  const StreamingOutput* output = streamingOutputOf(arguments.getStreamingKind());
  // A fake output never gets here from the full case, which has skipped itself by then, but a
  // preview does. A null output is judged like a real stream.
  if (output && (output->place == OutputPlace::Screen || output->place == OutputPlace::Nowhere)) return false;
  return checkBitrate(arguments, kStreamingKbps, " Check Streaming Bitrate:        ") == Verdict::Passed;
}

}  // namespace korr::qor::qorapp
