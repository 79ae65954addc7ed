#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace korr::qor {

// The pixel-format rule of sources and encodings alike: the empty text
// ("not set") always passes, anything else must be one of the supported.
inline bool isAcceptedPixelFormat(const std::string& format, const std::vector<std::string>& supported) {
  return format.empty() || std::find(supported.begin(), supported.end(), format) != supported.end();
}

}  // namespace korr::qor
