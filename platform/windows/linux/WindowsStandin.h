#pragma once

// How the Linux stand-in of the window, process and OS-version services is
// configured.
//
// Windows: the file named by QOR_WINDOWS_FIXTURE, one window per line, the
// topmost first; blank lines and lines starting with '#' are skipped. Fields
// are separated by tabs, the title is the rest of the line (UTF-8):
//
//   handle <TAB> owning pid <TAB> size <TAB> flags <TAB> title
//
// handle: decimal or 0x-hexadecimal, not 0; size: WIDTHxHEIGHT, or "-" for a
// window whose rectangle cannot be read; flags: "v" visible and "e" enabled
// in any order, "-" for neither. A byte of the title that is no UTF-8 stands
// for the unpaired surrogate U+DC00 + byte, so a title that is no valid
// UTF-16 can be written. Without the variable, or with a file that
// cannot be read, there are no windows. The file is read afresh on every
// call, so a test may rewrite it between calls.
//
// OS version: QOR_WINDOWS_BUILD holds "major.minor.build" or a bare build
// number (read as 10.0.build); a text that reads as neither makes the query
// fail. Unset, the version is 10.0.19045.
//
// Processes come from /proc: the id of each numeric entry and the base name
// of its executable (/proc/PID/exe); processes whose executable cannot be
// read (other users', kernel threads) are not listed.

namespace korr::qor::platform::standin {

inline constexpr const char* kWindowsFixtureVariable = "QOR_WINDOWS_FIXTURE";
inline constexpr const char* kWindowsBuildVariable = "QOR_WINDOWS_BUILD";

}  // namespace korr::qor::platform::standin
