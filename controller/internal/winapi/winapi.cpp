/*
 * Finds a top-level window by title and moves or minimises windows named by decimal handle text. A
 * search lower-cases the wanted name, then lets the window system call enumWindowsCallback for
 * each window, with a Search on the caller's stack carrying the criteria in and the result out.
 * Titles arrive as UTF-16 and are converted to UTF-8 before comparing. The two window actions
 * parse the handle first, so bad text fails before any window call.
 */
#include "internal/winapi/winapi.hpp"

#include <locale.h>
#include <cctype>
#include <clocale>
#include <cwctype>
#include <vector>

#include "internal/text/text.hpp"

namespace mirro::winapi {
namespace {

char32_t LowerRune(char32_t cp) {
  // Simple case mapping from the C library's Unicode tables.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
  return cp < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(cp))) : cp;
}

// The pointers are borrowed and need to last only for the enumeration. A handle still 0 afterwards
// means nothing matched.
struct Search {
  platform::WindowSystem* ws;
  std::string lowerName;
  const WindowMatchFunc* match;
  std::string title;
  platform::WindowHandle handle = 0;
};

std::string getWindowTitle(platform::WindowSystem& ws, platform::WindowHandle window, int length) {
  // One unit more than the length, for the terminator. The zero fill lets utf16ToString cut at the
  // right place if fewer units are written.
  std::u16string buffer(static_cast<size_t>(length) + 1, u'\0');
  ws.GetWindowText(window, buffer.data(), length + 1);
  return utf16ToString(buffer);
}

// One fixed callback for every search; all per-search state travels in ctx.
bool enumWindowsCallback(platform::WindowHandle window, void* ctx) {
  auto* search = static_cast<Search*>(ctx);
  const int length = search->ws->GetWindowTextLength(window);
  // Returning true moves on to the next window; false ends the enumeration.
  if (length == 0) return true;
  std::string title = getWindowTitle(*search->ws, window, length);
  if (title.empty()) return true;
  const std::string lower = ToLower(title);
  // The predicate sees the lower-cased title, while the result keeps the title's own case.
  if (lower.find(search->lowerName) != std::string::npos && (*search->match)(lower)) {
    search->title = std::move(title);
    search->handle = window;
    return false;
  }
  return true;
}

// Must be called straight after the failing call, before another one can change the last error.
Error LastError(platform::WindowSystem& ws) { return Error::New(ws.MessageForError(ws.GetLastError())); }

Error minimizeWindow(platform::WindowSystem& ws, platform::WindowHandle window) {
  if (ws.ShowWindow(window, platform::kShowMinimized) == 0)
    return Errorf("failed to minimize window: %w", LastError(ws));
  return {};
}

}  // namespace

std::string utf16ToString(std::u16string_view units) {
  if (auto zero = units.find(u'\0'); zero != std::u16string_view::npos) units = units.substr(0, zero);
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
      // low half.
      text::AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no code point of its own, so it becomes one
      // replacement character.
      text::AppendUtf8(out, 0xFFFD);
    } else {
      text::AppendUtf8(out, u);
    }
  }
  return out;
}

std::string ToLower(std::string_view utf8) {
  std::string out;
  for (char32_t cp : text::DecodeUtf8(utf8)) text::AppendUtf8(out, LowerRune(cp));
  return out;
}

Result<std::uint64_t> stringToUint64(std::string_view text) {
  std::uint64_t value = 0;
  Error parse;
  // The loop does not run for empty text, so that case is refused here.
  if (text.empty()) parse = Errorf("parsing %q: invalid syntax", text);
  for (char c : text) {
    if (c < '0' || c > '9') {
      parse = Errorf("parsing %q: invalid syntax", text);
      break;
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap. After 1844674407370955161 a final 5 just
    // fits as UINT64_MAX; for 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      parse = Errorf("parsing %q: value out of range", text);
      break;
    }
    value = value * 10 + digit;
  }
  if (parse) return Errorf("Invalid HWND: %w", parse);
  return value;
}

FoundWindow FindWindowWithTitle(platform::WindowSystem& ws, std::string_view name, const WindowMatchFunc& match) {
  Search search{&ws, ToLower(name), &match, {}, 0};
  ws.EnumWindows(&enumWindowsCallback, &search);
  if (search.handle == 0) return {"", "0"};
  return {search.title, std::to_string(search.handle)};
}

Error SetWindowToBackground(platform::WindowSystem& ws, std::string_view handle) {
  auto [window, err] = stringToUint64(handle);
  if (err) return err;
  // The zeros for position and size are ignored because of the two flags; only the stacking order
  // changes.
  if (ws.SetWindowPos(window, platform::kInsertAtBottom, 0, 0, 0, 0, platform::kNoSize | platform::kNoMove) == 0)
    return Errorf("failed to send window to background: %w", LastError(ws));
  return {};
}

Error MinimizeWindowFromString(platform::WindowSystem& ws, std::string_view handle) {
  auto [window, err] = stringToUint64(handle);
  if (err) return err;
  return minimizeWindow(ws, window);
}

}  // namespace mirro::winapi
