/*
 * Cleans and shortens text before it is written out. Sequence is the one place that judges UTF-8:
 * the decoding, repairing and escaping functions step through their input with it, moving on by
 * its length, or by one byte when it returns 0. They differ only in what they emit for each step.
 * Nothing here keeps state between calls.
 */
#include "internal/text/text.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mirro::text {
namespace {

// Length of the well-formed sequence at s[i], 0 when there is none; cp gets
// its code point.
size_t Sequence(std::string_view s, size_t i, char32_t& cp) {
  // The caller guarantees i < s.size(). On a 0 return cp may hold a partial value and must not be
  // used.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  // min is the smallest code point that needs this length. A continuation byte or 0xF8 and up
  // matches no pattern and cannot lead.
  if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000, cp = b0 & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bytes C0 AF decode to 0x2F, below min 0x80, so the overlong slash is refused; ED A0 80
  // gives 0xD800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void Hex(std::string& out, const char* format, unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

// Does no range check, so callers pass a valid code point. U+00E9 becomes C3 (0xC0 | 3) and A9
// (0x80 | 0x29).
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string DecodeUtf8(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const size_t len = Sequence(utf8, i, cp);
    out += len ? cp : kReplacement;
    i += len ? len : 1;
  }
  return out;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (const size_t len = Sequence(text, i, cp)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      AppendUtf8(out, kReplacement);
      ++i;
    }
  }
  return out;
}

std::string DumpJson(const nlohmann::json& value) {
  // -1 keeps the output on one line, and false leaves non-ASCII characters as UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = Sequence(text, i, cp);
    if (len == 0) {
      Hex(out, "\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) Hex(out, "\\x%02x", static_cast<unsigned>(cp));
        else if (cp >= 0x80 && cp <= 0x9F) Hex(out, "\\u%04x", static_cast<unsigned>(cp));
        else out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Abbreviate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] stays in range because the text is longer than limit. The marker is added on top of
  // limit.
  std::size_t cut = limit;
  // Back off continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size()) + " bytes)";
}

bool ColourAllowedByEnvironment() {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return !(noColor && *noColor) && !(term && std::string_view(term) == "dumb");
}

bool ColourTerminal(int fd) { return ::isatty(fd) == 1 && ColourAllowedByEnvironment(); }

}  // namespace mirro::text
