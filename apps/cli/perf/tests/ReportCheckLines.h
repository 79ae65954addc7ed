#pragma once

// The check lines of a performance report and the rule that gives their
// verdicts: what the tests judge where a machine's own speed decides the
// figures.

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace perftest {

// One check line of a report: its verdict and its figures as printed.
struct CheckLine {
  bool success = false;
  std::string label;
  std::string target;
  double mean = 0, min = 0, max = 0, last = 0;
};

// What the suite's rule gives for a check line: a frame rate passes when
// its last value and its mean both lie within 2 fps of the target, a
// bitrate when both exceed 50 kbps. The figures are printed rounded (to 2
// decimals or to whole kbps), so a printed figure at the very edge may
// stand for a value on either side of it: the rule then allows both.
enum class RuleGives { Success, Failure, Either };

inline RuleGives ruleGives(const CheckLine& line, bool framerate) {
  const double half = framerate ? 0.005 : 0.5;
  const double low = framerate ? std::stod(line.target) - 2.0 : 50.0;
  const double high = framerate ? std::stod(line.target) + 2.0 : std::numeric_limits<double>::infinity();
  bool surely = true;
  for (const double printed : {line.last, line.mean}) {
    if (printed + half <= low || printed - half >= high) return RuleGives::Failure;
    if (printed - half <= low || printed + half >= high) surely = false;
  }
  return surely ? RuleGives::Success : RuleGives::Either;
}

// The report's check lines, in order; each is matched by the form given.
inline std::vector<CheckLine> checkLinesOf(const std::string& report) {
  static const std::regex kLine(
      "\t\t\\[(SUCCESS|FAILURE)\\]( Check [A-Za-z ]+: +)Target: \\[([0-9.]+)\\], Average: \\[(-?[0-9.]+)\\], Min: "
      "\\[(-?[0-9.]+)\\], Max: \\[(-?[0-9.]+)\\], Last: \\[(-?[0-9.]+)\\]");
  std::vector<CheckLine> lines;
  std::istringstream text(report);
  std::smatch found;
  for (std::string line; std::getline(text, line);) {
    if (!std::regex_match(line, found, kLine)) continue;
    lines.push_back({found[1] == "SUCCESS", found[2], found[3], std::stod(found[4]), std::stod(found[5]),
                     std::stod(found[6]), std::stod(found[7])});
  }
  return lines;
}

// Each line's figures are ordered (min, mean and last between min and max)
// and its verdict is what the rule gives for them; answers whether every
// check passed (none: false).
inline bool expectVerdictsFromTheFigures(const std::vector<CheckLine>& lines) {
  bool everyCheckPassed = !lines.empty();
  for (const CheckLine& line : lines) {
    SCOPED_TRACE(line.label + line.target);
    EXPECT_LE(line.min, line.mean);
    EXPECT_LE(line.mean, line.max);
    EXPECT_LE(line.min, line.last);
    EXPECT_LE(line.last, line.max);
    const RuleGives rule = ruleGives(line, line.label.find("Framerate") != std::string::npos);
    if (rule != RuleGives::Either) {
      EXPECT_EQ(line.success, rule == RuleGives::Success);
    }
    everyCheckPassed = everyCheckPassed && line.success;
  }
  return everyCheckPassed;
}

}  // namespace perftest
