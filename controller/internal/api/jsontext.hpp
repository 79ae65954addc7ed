#pragma once
// JSON text as the API writes it: bytes that are not UTF-8 become U+FFFD
// (never an exception), and "<", ">" and "&" are written as \u escapes so
// that a body pasted into a page cannot open markup.

#include <string>

#include <nlohmann/json.hpp>

#include "internal/text/text.hpp"

namespace mirro::api {

inline std::string JSONText(const nlohmann::json& value) {
  const std::string raw = text::DumpJson(value);
  std::string out;
  out.reserve(raw.size());
  // The three characters can only occur inside strings in compact output.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mirro::api
