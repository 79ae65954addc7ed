/*
 * Lists top-level windows and finds windows and processes by name, with all system data coming
 * from the platform services. enumerateWindows does the main work: it filters the handles, then
 * adds the details asked for. listAllWindows runs it with every detail on, and the searches by
 * title take its first hit. Titles are compared as UTF-8, so a title part must be UTF-8 too.
 */
#include "capture/QorWindows.h"

#include <glib.h>

#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "qor/GstRef.h"

namespace korr::qor {

std::shared_ptr<std::map<uint32_t, std::string>> mapProcessNames() {
  auto names = std::make_shared<std::map<uint32_t, std::string>>();
  // A failed snapshot gives an empty map, never null.
  if (auto snapshot = platform::processServices().processSnapshot()) {
    for (auto& entry : *snapshot) (*names)[entry.processId] = entry.executableName;
  }
  return names;
}

namespace {

// A title is UTF-16 as the window keeps it, which need not be valid: an
// unpaired surrogate would fail the whole conversion. Each one becomes
// U+FFFD, so the rest of the title is kept.
std::u16string withoutUnpairedSurrogates(std::u16string text) {
  auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  // D83D DE00 is a valid pair and is stepped over whole; D83D followed by "A" becomes U+FFFD and
  // "A". One unit replaces one, so the length stays the same.
  for (size_t i = 0; i < text.size(); ++i) {
    if (high(text[i]) && i + 1 < text.size() && low(text[i + 1])) {
      ++i;
    } else if (high(text[i]) || low(text[i])) {
      text[i] = u'\uFFFD';
    }
  }
  return text;
}

}  // namespace

std::string readWindowTitle(QorWindowHandle window) {
  const std::u16string wide = withoutUnpairedSurrogates(platform::windowServices().windowTitle(window));
  if (wide.empty()) return "";
  glong written = 0;
  // The length is passed in code units, while written receives the UTF-8 length in bytes.
  auto utf8 = gst::adopt(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(wide.data()),
                                         static_cast<glong>(wide.size()), nullptr, &written, nullptr));
  if (!utf8) return "";
  return std::string(utf8.get(), static_cast<size_t>(written));
}

QorWindowList enumerateWindows(int32_t processFilter, const std::string& titlePart, bool withTitle, bool withSize,
                               bool withApplication) {
  auto& windows = platform::windowServices();
  std::shared_ptr<std::map<uint32_t, std::string>> processNames;
  // One snapshot serves the whole listing instead of one per window.
  if (withApplication) processNames = mapProcessNames();

  const bool everyProcess = processFilter == kAllProcessWindows;
  // For kAllProcessWindows this value means nothing and is not compared; other filters except
  // kOwnProcessWindows are taken as a process id.
  const uint32_t wantedProcess = processFilter == kOwnProcessWindows ? platform::processServices().currentProcessId()
                                                                     : static_cast<uint32_t>(processFilter);
  QorWindowList list;
  for (QorWindowHandle handle : windows.topLevelWindows()) {
    if (!windows.isWindowEnabled(handle) || !windows.isWindowVisible(handle)) continue;
    const uint32_t owner = windows.windowProcessId(handle);
    if (!everyProcess && owner != wantedProcess) continue;

    std::string title;
    // A title part needs the title even when withTitle is false; the entry then carries it too.
    if (withTitle || !titlePart.empty()) title = readWindowTitle(handle);
    if (!titlePart.empty() && title.find(titlePart) == std::string::npos) continue;

    QorWindowSize size;
    if (withSize) {
      // Without a rectangle the window stays in the list with its default size.
      if (auto rect = windows.windowRect(handle)) {
        size.width = static_cast<uint32_t>(rect->right - rect->left);
        size.height = static_cast<uint32_t>(rect->bottom - rect->top);
      }
    }
    // Stays "unknown" when names were not asked for or the owner is not in the snapshot.
    std::string application = "unknown";
    if (processNames) {
      auto found = processNames->find(owner);
      if (found != processNames->end()) application = found->second;
    }
    list.emplace_back(handle, std::move(title), size, std::move(application));
  }
  return list;
}

std::shared_ptr<QorWindowList> listAllWindows() {
  const auto start = steadyClockNow();
  auto list = std::make_shared<QorWindowList>(enumerateWindows(kAllProcessWindows, "", true, true, true));
  QOR_LOG() << "Windows listed in  " << elapsedMilliseconds(start) << " ms.";
  return list;
}

QorWindowHandle findWindowByName(int32_t processFilter, const std::string& titlePart) {
  // An empty title part matches the first window that passes the filter, which is why
  // findNamedWindow turns it away beforehand.
  const QorWindowList list = enumerateWindows(processFilter, titlePart, true, false, false);
  return list.empty() ? kNoWindow : list.front().getHandle();
}

QorWindowHandle findNamedWindow(const std::string& titlePart) {
  if (titlePart.empty()) {
    QOR_LOG() << "No window title given: no window is captured";
    return kNoWindow;
  }
  return findWindowByName(kAllProcessWindows, titlePart);
}

uint32_t findProcessIdByName(const std::string& name) {
  // Every process has a file name; one without names none of them.
  if (name.empty()) return 0;
  // The match is exact, including case, and the first entry wins. 0 stands for not found and for a
  // failed snapshot alike.
  auto snapshot = platform::processServices().processSnapshot();
  if (!snapshot) return 0;
  for (const auto& entry : *snapshot)
    if (entry.executableName == name) return entry.processId;
  return 0;
}

uint32_t findWindowProcessId(QorWindowHandle window) { return platform::windowServices().windowProcessId(window); }

bool buildAtLeast19041(const std::optional<platform::OsVersionInfo>& version) {
  if (!version) return false;
  // Version 10 with build 19041 passes, 10 with 18363 does not, and major 11 passes with any
  // build.
  return version->major > 10 || (version->major == 10 && version->build >= 19041);
}

bool isWindowsBuildAtLeast19041() {
  // Queried once, on the first call; a failed query is kept as false too.
  static const bool atLeast = buildAtLeast19041(platform::osVersionService().queryVersion());
  return atLeast;
}

}  // namespace korr::qor
