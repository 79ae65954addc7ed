#pragma once
// Finding the presentation's windows by title among the desktop's top-level
// windows, and pushing them out of the way. Handles travel as unsigned
// decimal text, "0" meaning no window.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"
#include "mirro/platform/window_system.hpp"

namespace mirro::winapi {

// Predicate over an already lower-cased title.
using WindowMatchFunc = std::function<bool(const std::string& lowerTitle)>;

struct FoundWindow {
  std::string title;   // as the window reports it
  std::string handle;  // unsigned decimal, "0" when nothing matched
};

// First window, in enumeration order, whose lower-cased title contains the
// lower-cased name and passes match. Never fails.
FoundWindow FindWindowWithTitle(platform::WindowSystem& ws, std::string_view name, const WindowMatchFunc& match);
Error SetWindowToBackground(platform::WindowSystem& ws, std::string_view handle);
Error MinimizeWindowFromString(platform::WindowSystem& ws, std::string_view handle);

// Building blocks, exposed for their own tests.
std::string utf16ToString(std::u16string_view units);
Result<std::uint64_t> stringToUint64(std::string_view text);
std::string ToLower(std::string_view utf8);

}  // namespace mirro::winapi
