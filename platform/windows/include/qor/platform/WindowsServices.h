#pragma once

// The operating-system services behind the engine's window and process
// look-ups and its OS-version check. The engine calls only these interfaces;
// each platform supplies the three accessors at the end.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korr::qor::platform {

// A top-level window as the window system names it (64 bits wide).
using WindowHandle = uint64_t;

struct WindowRect {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
};

class cWindowServices {
 public:
  virtual ~cWindowServices() = default;
  // Every top-level window, topmost first.
  virtual std::vector<WindowHandle> topLevelWindows() = 0;
  virtual bool isWindowVisible(WindowHandle window) = 0;
  virtual bool isWindowEnabled(WindowHandle window) = 0;
  // Id of the process that owns the window; 0 when the handle is no window.
  virtual uint32_t windowProcessId(WindowHandle window) = 0;
  // Empty when the rectangle cannot be read.
  virtual std::optional<WindowRect> windowRect(WindowHandle window) = 0;
  // The whole title in UTF-16; empty for a window without one.
  virtual std::u16string windowTitle(WindowHandle window) = 0;
};

struct ProcessEntry {
  uint32_t processId = 0;
  // File name of the executable with its extension, no folder.
  std::string executableName;
};

class cProcessServices {
 public:
  virtual ~cProcessServices() = default;
  virtual uint32_t currentProcessId() = 0;
  // Every process in the order the system walks them; empty when no
  // snapshot can be taken.
  virtual std::optional<std::vector<ProcessEntry>> processSnapshot() = 0;
};

struct OsVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

class cOsVersionService {
 public:
  virtual ~cOsVersionService() = default;
  // Empty when the version cannot be queried.
  virtual std::optional<OsVersionInfo> queryVersion() = 0;
};

// The platform's implementations; they live as long as the process.
cWindowServices& windowServices();
cProcessServices& processServices();
cOsVersionService& osVersionService();

}  // namespace korr::qor::platform
