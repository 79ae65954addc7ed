/*
 * Turns nanosecond positions into clock text and into seconds within the minute. Both cut to
 * hundredths instead of rounding, and both test for the all-ones value before doing any
 * arithmetic.
 */
#include "metrics/QorStatsFormat.h"

#include <charconv>
#include <cstdio>

namespace korr::qor {
namespace {

constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kSecond = 1000000000ull;

}  // namespace

std::string formatClockTime(uint64_t ns) {
  char text[64];
  if (ns == kNone) {
    std::snprintf(text, sizeof text, "%u:%02u:%02u.%02u", 99u, 99u, 99u, 99u);
  } else {
    // Integer division truncates each field: 3725129999999 ns gives 1:02:05.12.
    std::snprintf(text, sizeof text, "%u:%02u:%02u.%02u", static_cast<unsigned>(ns / (kSecond * 3600)),
                  static_cast<unsigned>((ns / (kSecond * 60)) % 60), static_cast<unsigned>((ns / kSecond) % 60),
                  static_cast<unsigned>((ns % kSecond) / 10000000));
  }
  return text;
}

float formatSecondsInMinute(uint64_t ns) {
  if (ns == kNone) return 0.0f;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%02u.%02u", static_cast<unsigned>((ns / kSecond) % 60),
                                   static_cast<unsigned>((ns % kSecond) / 10000000));
  // Read back without the C locale's decimal separator getting a say.
  float value = 0.0f;
  // The value comes from the cut text, so 125.399 s passes through "05.39" and returns 5.39.
  std::from_chars(text, text + length, value);
  return value;
}

}  // namespace korr::qor
