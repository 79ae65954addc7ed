#pragma once

#include <string>
#include <string_view>

#include "core/QorTextUtils.h"

namespace korr::qor {

// Device paths and ids reach the sources as the device lister writes them:
// the framework's serialised form with its quotes removed, where every byte
// that needed it carries a backslash escape (\{ \# \\, or \ooo octal). The
// launch parser would undo those escapes on an unquoted value, so this is the
// value the element is meant to get. It is decoded here and then written
// through launchLiteral, so that it stays one token whatever it holds.
inline std::string decodeSerialisedValue(std::string_view text) {
  auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
    } else if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && isOctal(text[i + 2]) &&
               isOctal(text[i + 3])) {
      out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

// The device path or id the element gets for the serialised text given. An
// argument line has no escapes of its own, so an id whose path holds a blank
// can only come in double quotes; the launch parser takes one such pair off
// a value and then undoes the escapes inside, so the pair goes whatever the
// id holds (every listed id holds the lister's backslashes).
inline std::string deviceElementText(std::string_view serialised) {
  if (serialised.size() >= 2 && serialised.front() == '"' && serialised.back() == '"')
    serialised = serialised.substr(1, serialised.size() - 2);
  return decodeSerialisedValue(serialised);
}

inline bool isDeviceLaunchWritable(std::string_view serialised) {
  return isLaunchWritable(deviceElementText(serialised));
}

inline std::string deviceLaunchValue(std::string_view serialised) {
  return launchLiteral(deviceElementText(serialised));
}

}  // namespace korr::qor
