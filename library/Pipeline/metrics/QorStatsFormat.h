#pragma once

#include <cstdint>
#include <string>

namespace korr::qor {

// "H:MM:SS.hh" of a framework time in nanoseconds; hours are not limited to
// 24, and the framework's "no time" value reads 99:99:99.99.
std::string formatClockTime(uint64_t nanoseconds);

// Seconds within the minute with hundredths ("SS.hh" read back as a single
// precision number): 125.3 s gives 5.3. "No time" gives 0.
float formatSecondsInMinute(uint64_t nanoseconds);

}  // namespace korr::qor
