/*
 * Holds the sources, targets and settings of a performance test suite and fills them from a text
 * file of key=value lines grouped under section headers. parsePerformanceTestConfigFile hands the
 * path to a reader, which loads the whole file, walks it line by line and sends each pair either
 * to the general settings or to the source and target maps of the configuration it was given. A
 * line that cannot be used is logged and skipped, so only a file that cannot be read makes the
 * parse fail. The report name is resolved separately.
 */
#include "cPerformanceTestConfiguration.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>

#include "core/QorFiles.h"
#include "core/QorLog.h"

namespace korr::qor::qorapp {

const std::map<std::string, cPerformanceTestConfiguration::KeyId>& cPerformanceTestConfiguration::keyIds() {
  static const std::map<std::string, KeyId> keys = {
      {"test-duration", KeyId::TestDuration},
      {"enable-capture-only-test-case", KeyId::EnableCaptureOnly},
      {"enable-capture-and-encoding-test-case", KeyId::EnableCaptureAndEncoding},
      {"enable-capture-and-streaming-test-case", KeyId::EnableFullTest},
      {"output-filename", KeyId::OutputFilename},
  };
  return keys;
}

namespace {

// Sources and targets alike keep the first entry of a name.
bool addNamed(std::map<std::string, std::string>& entries, const char* kind, const std::string& name,
              const std::string& arguments) {
  // emplace leaves an existing entry untouched and reports false in second, so a duplicate never
  // replaces the earlier arguments. The map orders entries by name, so the order in which they
  // were added is not kept.
  if (entries.emplace(name, arguments).second) return true;
  QOR_LOG() << "Impossible to add the " << kind << " named [" << name << "] in performance test suite. A " << kind
            << " with the same name already exist.";
  return false;
}

}  // namespace

bool cPerformanceTestConfiguration::addSource(const std::string& name, const std::string& arguments) {
  return addNamed(sources, "source", name, arguments);
}

bool cPerformanceTestConfiguration::addTarget(const std::string& name, const std::string& arguments) {
  return addNamed(targets, "target", name, arguments);
}

bool cPerformanceTestConfiguration::setTestDuration(int32_t seconds) {
  // The reader has already tested this bound for file values; the check here covers callers that
  // set the duration directly. A refused value leaves the previous duration in place.
  if (seconds < getMinTestDuration()) {
    QOR_LOG() << "Test duration should be equal or greater than [" << getMinTestDuration() << "] second";
    return false;
  }
  testDuration = seconds;
  QOR_LOG() << "Set performance test duration to [" << seconds << "] second(s)";
  return true;
}

std::string trimCharacters(const std::string& text, const std::string& characters) {
  const size_t first = text.find_first_not_of(characters);
  // Text made only of the given characters, or empty text, ends here: substr would throw on npos.
  // Otherwise, with blanks as the characters, "  a b " gives first 2 and last 4, hence three
  // characters, "a b".
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

bool parsePerformanceTestConfigFile(const std::string& path, cPerformanceTestConfiguration& configuration,
                                    std::string* problem) {
  cPerformanceTestConfigReader reader(configuration);
  return reader.read(path, problem);
}

cPerformanceTestConfigReader::cPerformanceTestConfigReader(cPerformanceTestConfiguration& configuration)
    : keys(cPerformanceTestConfiguration::keyIds()), configuration(configuration) {}

bool cPerformanceTestConfigReader::read(const std::string& path, std::string* problem) {
  // Only a regular file of a bounded size is read at all: a FIFO would wait
  // for a writer, a device may never end and a huge file would be held whole.
  std::string why;
  const std::optional<std::string> content = readRegularFile(path, kMaxConfigurationFileBytes, &why);
  // Written on success as well, so whatever the caller's string held before is replaced.
  if (problem) *problem = why;
  if (!content) {
    struct stat info {};
    // The extra stat only chooses the log message: a path that cannot be examined is reported as
    // not opened, anything else with the reason from the read.
    if (::stat(path.c_str(), &info) != 0) {
      QOR_LOG() << "Fail to open the performance configuration file [" << path << "]";
    } else {
      QOR_LOG() << "Fail to read the performance configuration file [" << path << "]: " << why;
    }
    return false;
  }
  std::istringstream file(*content);
  static const std::string kBlanks = " \t";
  static const char* const kSections[] = {"[general]", "[targets]", "[sources]"};
  // Pairs that come before any header count as general parameters.
  std::string section = "[general]";
  std::string raw;
  for (lineNumber = 1; std::getline(file, raw); ++lineNumber) {
    // Files with Windows line ends leave a carriage return that kBlanks does not cover; kept, it
    // would turn "true" into a value that reads as false.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = trimCharacters(raw, kBlanks);
    if (!line.empty() && line.front() == '#') continue;

    bool header = false;
    for (const char* name : kSections) {
      // Each header is exactly 9 characters long, so this is a prefix match: text after the
      // closing bracket is ignored. Changing a section name means changing this length too.
      if (line.compare(0, 9, name) == 0) {
        section = name;
        header = true;
      }
    }
    if (header) continue;

    // The first equals sign splits the line, so values may hold more of them: "hd=--width=1920
    // --height=1080" gives the key "hd" and the value "--width=1920 --height=1080". As the line is
    // already trimmed, the test below guarantees that neither part is empty.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0 || equals == line.size() - 1) {
      QOR_LOG() << "Impossible to parse line number [" << lineNumber
                << "]. Expected a line following this format ${key}=${value}";
      continue;
    }
    const std::string key = trimCharacters(line.substr(0, equals), kBlanks);
    const std::string value = trimCharacters(line.substr(equals + 1), kBlanks);
    if (section == "[general]") {
      parseGeneralParameter(key, value);
    } else if (section == "[targets]") {
      configuration.addTarget(key, value);
    } else {
      configuration.addSource(key, value);
    }
  }
  return true;
}

bool cPerformanceTestConfigReader::parseGeneralParameter(const std::string& key, const std::string& value) {
  using KeyId = cPerformanceTestConfiguration::KeyId;
  const auto found = keys.find(key);
  if (found == keys.end()) {
    QOR_LOG() << "Impossible to parse line number [" << lineNumber << "]. Invalid parameter name [" << key << "]";
    return false;
  }
  switch (found->second) {
    case KeyId::TestDuration: {
      int32_t seconds = 0;
      if (!parseIntegerParameter(key, value, cPerformanceTestConfiguration::getMinTestDuration(), 3600, seconds))
        return false;
      return configuration.setTestDuration(seconds);
    }
    case KeyId::EnableCaptureOnly: configuration.setCaptureOnlyEnabled(parseBooleanParameter(value)); return true;
    case KeyId::EnableCaptureAndEncoding:
      configuration.setCaptureAndEncodingEnabled(parseBooleanParameter(value));
      return true;
    case KeyId::EnableFullTest: configuration.setFullTestEnabled(parseBooleanParameter(value)); return true;
    // Replaces the name taken from the command line, which setUpPerformanceTestConfiguration
    // stores before it reads the file.
    case KeyId::OutputFilename: configuration.setOutputFilename(value); return true;
  }
  return false;
}

bool cPerformanceTestConfigReader::parseIntegerParameter(const std::string& key, const std::string& value,
                                                         int32_t lowerBound, int32_t upperBound, int32_t& out) {
  auto tooLow = [&] {
    QOR_LOG() << "Impossible to parse line number [" << lineNumber << "]. value [" << value
              << "] is invalid. Expected an integer value equal or greater than [" << lowerBound << "] for parameter ["
              << key << "].";
    return false;
  };
  // A decimal number at the start of the value; whatever follows the digits
  // (a remark, a unit) is not looked at.
  size_t at = 0;
  bool negative = false;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) negative = value[at++] == '-';
  const size_t digitsStart = at;
  int64_t number = 0;
  for (; at < value.size() && std::isdigit(static_cast<unsigned char>(value[at])); ++at) {
    number = number * 10 + (value[at] - '0');
    // Stopping here keeps the 64-bit sum from overflowing however many digits follow. The limit is
    // one above the int32 maximum so that -2147483648 gets through; the range test after the sign
    // is applied refuses the positive 2147483648.
    if (number > int64_t{std::numeric_limits<int32_t>::max()} + 1) return tooLow();
  }
  if (at == digitsStart) return tooLow();
  if (negative) number = -number;
  if (number > std::numeric_limits<int32_t>::max() || number < std::numeric_limits<int32_t>::min()) return tooLow();
  if (number < lowerBound) return tooLow();
  // The upper bound itself is accepted: for the test duration 3600 passes and 3601 is refused.
  if (number > upperBound) {
    QOR_LOG() << "Impossible to parse line number [" << lineNumber << "]. value [" << value
              << "] is invalid. Expected an integer value lower than [" << upperBound << "] for parameter [" << key
              << "].";
    return false;
  }
  out = static_cast<int32_t>(number);
  return true;
}

bool cPerformanceTestConfigReader::parseBooleanParameter(const std::string& value) {
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other text, such as "1" or "yes", switches the option off without a log line.
  return lower == "true";
}

std::string resolveReportFilename(const std::string& name) {
  // Only the exact word "auto" is replaced; every other name, the empty one included, comes back
  // unchanged. The generated name carries local time to the second, so two calls within one second
  // give the same name.
  if (name != "auto") return name;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "performance_test_results-%Y-%m-%d-%H-%M-%S.txt", &local);
  return text;
}

}  // namespace korr::qor::qorapp
