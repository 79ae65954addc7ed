#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace korr::qor::qorapp {

// What the performance suite runs: every source against every target, in
// name order, in up to three test cases.
class cPerformanceTestConfiguration {
 public:
  // Bit values of the output mode.
  static constexpr int32_t kOutputToStandardOutput = 1;
  static constexpr int32_t kOutputToFile = 2;

  enum class KeyId { TestDuration, EnableCaptureOnly, EnableCaptureAndEncoding, EnableFullTest, OutputFilename };
  // The keys of the "[general]" section.
  static const std::map<std::string, KeyId>& keyIds();

  bool addSource(const std::string& name, const std::string& arguments);
  bool addTarget(const std::string& name, const std::string& arguments);
  bool setTestDuration(int32_t seconds);
  static int32_t getMinTestDuration() { return 10; }
  int32_t getTestDuration() const { return testDuration; }
  std::map<std::string, std::string> getSources() const { return sources; }
  std::map<std::string, std::string> getTargets() const { return targets; }

  // The command-line elements every test case starts with, each kept whole
  // so that a value holding blanks stays one argument.
  const std::vector<std::string>& getBaseArguments() const { return baseArguments; }
  bool setBaseArguments(std::vector<std::string> elements) {
    baseArguments = std::move(elements);
    return true;
  }
  std::string getOutputFilename() const { return outputFilename; }
  void setOutputFilename(const std::string& name) { outputFilename = name; }
  int32_t getOutputMode() const { return outputMode; }
  void setOutputMode(int32_t mode) { outputMode = mode; }

  bool isCaptureOnlyEnabled() const { return captureOnly; }
  void setCaptureOnlyEnabled(bool enabled) { captureOnly = enabled; }
  bool isCaptureAndEncodingEnabled() const { return captureAndEncoding; }
  void setCaptureAndEncodingEnabled(bool enabled) { captureAndEncoding = enabled; }
  bool isFullTestEnabled() const { return fullTest; }
  void setFullTestEnabled(bool enabled) { fullTest = enabled; }

 private:
  bool captureOnly = true;
  bool captureAndEncoding = true;
  bool fullTest = true;
  std::map<std::string, std::string> sources;
  std::map<std::string, std::string> targets;
  int32_t testDuration = 10;
  std::vector<std::string> baseArguments;
  std::string outputFilename;
  int32_t outputMode = kOutputToStandardOutput | kOutputToFile;
};

// The largest configuration file read: a suite of thousands of sources and
// targets, each of which runs for half a minute at least, fits many times.
inline constexpr size_t kMaxConfigurationFileBytes = 1024 * 1024;

// Reads a configuration file of "[general]", "[targets]" and "[sources]"
// sections into configuration; false, with the reason in problem, only when
// the path is no regular file of at most kMaxConfigurationFileBytes or
// cannot be read. Malformed lines and refused values are logged and skipped.
bool parsePerformanceTestConfigFile(const std::string& path, cPerformanceTestConfiguration& configuration,
                                    std::string* problem = nullptr);

// Reads one file; the line number is kept for the log lines.
class cPerformanceTestConfigReader {
 public:
  explicit cPerformanceTestConfigReader(cPerformanceTestConfiguration& configuration);
  bool read(const std::string& path, std::string* problem = nullptr);
  bool parseGeneralParameter(const std::string& key, const std::string& value);
  bool parseIntegerParameter(const std::string& key, const std::string& value, int32_t lowerBound, int32_t upperBound,
                             int32_t& out);
  static bool parseBooleanParameter(const std::string& value);

 private:
  const std::map<std::string, cPerformanceTestConfiguration::KeyId>& keys;
  cPerformanceTestConfiguration& configuration;
  int64_t lineNumber = 1;
};

// The text without its leading and trailing characters from the set.
std::string trimCharacters(const std::string& text, const std::string& characters);

// The report file name: "auto" becomes a name made of the local date and time.
std::string resolveReportFilename(const std::string& name);

}  // namespace korr::qor::qorapp
