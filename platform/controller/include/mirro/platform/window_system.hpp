#pragma once
// Window services of the desktop: top-level enumeration, titles in UTF-16,
// show state and z-order. Calls report failure by a zero result and a
// per-thread last-error value, as the native services do.

#include <cstdint>
#include <string>

namespace mirro::platform {

using WindowHandle = std::uint64_t;
// Returning false stops the enumeration.
using EnumWindowsProc = bool (*)(WindowHandle window, void* context);

inline constexpr int kShowMinimized = 6;
inline constexpr WindowHandle kInsertAtBottom = 1;
inline constexpr unsigned kNoSize = 0x1;
inline constexpr unsigned kNoMove = 0x2;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual void EnumWindows(EnumWindowsProc proc, void* context) = 0;
  virtual int GetWindowTextLength(WindowHandle window) = 0;
  // Copies at most capacity-1 units and a terminating zero; returns the count copied.
  virtual int GetWindowText(WindowHandle window, char16_t* buffer, int capacity) = 0;
  // Nonzero when the window was visible before the call.
  virtual int ShowWindow(WindowHandle window, int command) = 0;
  virtual int SetWindowPos(WindowHandle window, WindowHandle insertAfter, int x, int y, int cx, int cy,
                           unsigned flags) = 0;
  virtual std::uint32_t GetLastError() = 0;
  virtual std::string MessageForError(std::uint32_t code) = 0;
};

}  // namespace mirro::platform
