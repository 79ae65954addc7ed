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

// The text an element gets for an outside value that a description gives
// as it stands: the launch parser takes one pair of double quotes off a
// property value, so a value that is one such pair around text holding no
// double quote and no backslash names that text. Any other value names
// itself (the parser would drop its backslashes and a second pair of
// quotes, which launchValue keeps). What the engine itself does with such a
// value in the framework's place (a file it opens, a URL it judges) it does
// with this text, so that it acts on what the element gets.
std::string elementText(std::string_view value);

// Writes an outside value (a path, a device id, a URL, a name) as one token
// of a launch description whose element gets elementText(value). No value
// can add elements or properties.
std::string launchValue(std::string_view value);

// Writes a text as one token that its element gets byte for byte: a plain
// text as it is, anything else as one double-quoted token with backslash
// escapes. The word NULL, which the framework reads as no text at all, is
// written so that the element gets the word.
std::string launchLiteral(std::string_view text);

// Whether launchValue (or launchLiteral) can write the value at all. The launch lexer reads a
// backslash in front of a closing quote as an escaped quote and no escaping
// changes that, so a value that ends in a backslash would leave its token
// open and the rest of the description would be read as part of it. Such a
// value must be refused before it is written, and so must a value that is
// no UTF-8, which no text property takes.
bool isLaunchWritable(std::string_view value);
// isLaunchWritable, logging "The <what> [<value>] cannot be written ..." when not.
bool checkLaunchWritable(std::string_view value, std::string_view what);

}  // namespace korr::qor
