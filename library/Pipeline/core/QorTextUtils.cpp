/*
 * Makes outside text fit for JSON strings and for launch descriptions, and formats and measures
 * time. For JSON, escapeJsonText first repairs the bytes with validUtf8 and then escapes them,
 * because escaping alone passes bytes from 0x80 up unchanged. For launch descriptions, launchValue
 * reduces a value with elementText and writes the result with launchLiteral. Neither writer checks
 * its input, so a caller has to ask isLaunchWritable or checkLaunchWritable first.
 */
#include "core/QorTextUtils.h"

#include "core/QorLog.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace korr::qor {

std::string escapeJsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '/': out += "\\/"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
          out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

char* replaceAll(const char* text, const char* pattern, const char* replacement) {
  std::string result(text ? text : "");
  const size_t patternLength = pattern ? std::strlen(pattern) : 0;
  if (patternLength > 0) {
    const std::string_view with(replacement ? replacement : "");
    std::string out;
    size_t from = 0;
    // The search goes on behind the match in the input and never looks at inserted text, so a
    // replacement that contains the pattern cannot loop. Replacing "aa" by "b" in "aaa" gives
    // "ba".
    for (size_t at; (at = result.find(pattern, from, patternLength)) != std::string::npos; from = at + patternLength) {
      out.append(result, from, at - from);
      out.append(with);
    }
    out.append(result, from);
    result = std::move(out);
  }
  char* copy = static_cast<char*>(std::malloc(result.size() + 1));
  // The extra byte carries the terminator. When malloc fails the caller gets null.
  if (copy) std::memcpy(copy, result.c_str(), result.size() + 1);
  return copy;
}

std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    const gchar* invalid = nullptr;
    if (g_utf8_validate_len(at, static_cast<gsize>(end - at), &invalid)) {
      out.append(at, end);
      break;
    }
    // Only one byte is skipped at each stop, so a cut-off sequence such as E2 82 becomes two
    // replacement characters.
    out.append(at, invalid);
    // A NUL is UTF-8 too; the validation only stops at it.
    out += *invalid == '\0' ? std::string_view("\0", 1) : std::string_view("\xEF\xBF\xBD");
    at = invalid + 1;
  }
  return out;
}

std::string escapeJsonText(std::string_view text) { return escapeJsonString(validUtf8(text)); }

std::string formatIsoLocalTime(int64_t secondsSinceEpoch) {
  const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm local{};
  localtime_r(&when, &local);
  std::ostringstream out;
  out.imbue(std::locale());
  out << std::put_time(&local, "%FT%T%z");
  return out.str();
}

SteadyTimePoint steadyClockNow() { return std::chrono::steady_clock::now(); }

int64_t elapsedMilliseconds(SteadyTimePoint start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyClockNow() - start).count();
  return ns / 1000000;
}

namespace {

// Bytes the launch parser takes literally in an unquoted value and that
// cannot start another token.
bool isPlainLaunchByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminator of its string, so without the second test a NUL byte would
  // count as plain.
  return std::strchr("-_./:+@%#,=~", c) != nullptr && c != '\0';
}

}  // namespace

namespace {

std::string launchQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

bool isLaunchWritable(std::string_view value) {
  // back() needs at least one byte, hence the test for empty. Given a length, g_utf8_validate also
  // refuses a NUL inside the value.
  if (!value.empty() && value.back() == '\\') return false;
  // Text properties take UTF-8 only: anything else fails the parse.
  return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

bool checkLaunchWritable(std::string_view value, std::string_view what) {
  if (isLaunchWritable(value)) return true;
  QOR_LOG() << "The " << what << " [" << value << "] cannot be written into a launch description";
  return false;
}

std::string elementText(std::string_view value) {
  // A lone quote is front and back at once; the length test keeps it from passing as a pair.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  const std::string_view inside = value.substr(1, value.size() - 2);
  return std::string(inside.find_first_of("\"\\") == std::string_view::npos ? inside : value);
}

std::string launchValue(std::string_view value) { return launchLiteral(elementText(value)); }

std::string launchLiteral(std::string_view text) {
  // A text property given NULL, or given a text that starts with a quote,
  // is read once more after the launch parser has unquoted it: as no text,
  // or as a quoted string of its own to unwrap. Wrapping such a text once
  // more keeps it.
  const bool readAgain = text == "NULL" || (!text.empty() && text.front() == '"');
  // An empty text is not plain: it has to become a pair of quotes, or the property would have no
  // token at all.
  bool plain = !text.empty() && !readAgain;
  for (unsigned char c : text) plain = plain && isPlainLaunchByte(c);
  if (plain) return std::string(text);
  // NULL is written as "\"NULL\"": the launch parser's unquoting leaves "NULL" in quotes, and the
  // second reading unwraps that to the word.
  if (readAgain) return launchQuoted(launchQuoted(text));
  return launchQuoted(text);
}

}  // namespace korr::qor
