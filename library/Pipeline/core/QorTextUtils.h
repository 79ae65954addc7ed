#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korr::qor {

// The inside of a JSON string (no surrounding quotes).
std::string escapeJsonString(std::string_view text);

// The text with every byte that is not part of a UTF-8 sequence replaced by
// U+FFFD, for texts from outside (process names, device names) that must go
// into JSON, whose writers refuse anything else.
std::string validUtf8(std::string_view text);

// The inside of a JSON string for a text from outside, as every listing
// writes it: validUtf8, then escapeJsonString.
std::string escapeJsonText(std::string_view text);

// Every non-overlapping occurrence of pattern, left to right, replaced. The
// result is allocated with malloc and released by the caller with free. An
// empty pattern matches nothing, so the result is a copy.
char* replaceAll(const char* text, const char* pattern, const char* replacement);

// Seconds since 1970 as local time, "%FT%T%z" (2024-05-01T13:04:05+0200).
std::string formatIsoLocalTime(int64_t secondsSinceEpoch);

using SteadyTimePoint = std::chrono::steady_clock::time_point;
SteadyTimePoint steadyClockNow();
// Whole milliseconds since start, truncated toward zero.
int64_t elapsedMilliseconds(SteadyTimePoint start);

// Writes an outside value (a path, a device id, a URL, a title) as one token
// of a launch description. A plain value is written as it is; anything else
// becomes one double-quoted token with backslash escapes, which the launch
// parser reads back byte for byte, so a value can never add elements or
// properties.
std::string launchValue(std::string_view value);

// Whether launchValue can write the value at all. The launch lexer reads a
// backslash in front of a closing quote as an escaped quote and no escaping
// changes that, so a value that ends in a backslash would leave its token
// open and the rest of the description would be read as part of it. Such a
// value must be refused before it is written, and so must a value that is
// no UTF-8, which no text property takes.
bool isLaunchWritable(std::string_view value);
// isLaunchWritable, logging "The <what> [<value>] cannot be written ..." when not.
bool checkLaunchWritable(std::string_view value, std::string_view what);

}  // namespace korr::qor
