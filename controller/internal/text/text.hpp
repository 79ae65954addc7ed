#pragma once
// Text that leaves the program: log lines, error texts and, later, HTTP
// bodies. Outside input (a path, a file name) may hold bytes that are not
// UTF-8 or characters that steer a terminal; writing it must neither fail
// nor pass those on.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirro::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; every byte that does not start a well-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included) becomes one
// U+FFFD.
std::u32string DecodeUtf8(std::string_view utf8);
void AppendUtf8(std::string& out, char32_t cp);

// text with each ill-formed byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// The compact JSON form; ill-formed UTF-8 inside strings is replaced rather
// than thrown on.
std::string DumpJson(const nlohmann::json& value);

// Control characters (C0, DEL, C1) and ill-formed bytes written as escapes,
// the way the quoted form writes them; everything else as it is.
std::string EscapeControl(std::string_view text);

// Longest quote of outside text an answer or a log line carries.
inline constexpr std::size_t kQuoteLimit = 64;

// text as it is when it fits in limit bytes; otherwise its first bytes up to
// the last whole UTF-8 character within limit, followed by a marker that
// says how long the text was ("...(1000000 bytes)").
std::string Abbreviate(std::string_view text, std::size_t limit = kQuoteLimit);

// Whether colour sequences may be written to the descriptor: it is a
// terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
bool ColourTerminal(int fd);
// The environment's half of that test alone.
bool ColourAllowedByEnvironment();

}  // namespace mirro::text
