#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/platform/WindowsServices.h"

namespace korr::qor {

using QorWindowHandle = platform::WindowHandle;
// What the look-ups answer when no window matches (all bits set, -1).
inline constexpr QorWindowHandle kNoWindow = ~QorWindowHandle{0};

struct QorWindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// One top-level window as the listings report it.
class cQorWindowInfo {
 public:
  cQorWindowInfo() = default;
  cQorWindowInfo(QorWindowHandle handle, std::string title, QorWindowSize size, std::string application)
      : handle(handle), title(std::move(title)), size(size), application(std::move(application)) {}

  QorWindowHandle getHandle() const { return handle; }
  std::string getLabel() const { return title; }
  QorWindowSize getSize() const { return size; }
  std::string getExecutableName() const { return application; }

 private:
  QorWindowHandle handle = 0;
  std::string title;
  QorWindowSize size;
  std::string application = "unknown";
};

using QorWindowList = std::vector<cQorWindowInfo>;

// Process filter of enumerateWindows: the engine's own process, every
// process, or (any other value) the process with that id.
inline constexpr int32_t kOwnProcessWindows = 0;
inline constexpr int32_t kAllProcessWindows = 1;

// Enabled and visible top-level windows, topmost first. A non-empty titlePart
// keeps only the windows whose title holds it (case-sensitive).
QorWindowList enumerateWindows(int32_t processFilter, const std::string& titlePart, bool withTitle, bool withSize,
                               bool withApplication);
// Every window of every process with title, size and application.
std::shared_ptr<QorWindowList> listAllWindows();
// Topmost window whose title holds titlePart; kNoWindow when none does.
QorWindowHandle findWindowByName(int32_t processFilter, const std::string& titlePart);
// The window a capture source is given by title, over every process. Every
// title holds the empty text, so an empty title would pick whichever window
// is topmost: it names no window (kNoWindow).
QorWindowHandle findNamedWindow(const std::string& titlePart);
// Process id to executable file name, from one snapshot (empty without one).
std::shared_ptr<std::map<uint32_t, std::string>> mapProcessNames();
// The window's whole title in UTF-8.
std::string readWindowTitle(QorWindowHandle window);

// First process, in snapshot order, whose executable file name equals name
// exactly; 0 when none does (always for the empty name).
uint32_t findProcessIdByName(const std::string& name);
// Process that owns the window; 0 when the handle is no window.
uint32_t findWindowProcessId(QorWindowHandle window);

// Whether a version allows process-scoped loopback capture (10.0.19041 and
// later); an unknown version does not.
bool buildAtLeast19041(const std::optional<platform::OsVersionInfo>& version);
// The same for the running system, asked once per process.
bool isWindowsBuildAtLeast19041();

}  // namespace korr::qor
