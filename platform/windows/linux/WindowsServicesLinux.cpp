// Linux stand-in of the window, process and OS-version services; see
// WindowsStandin.h for how it is configured.
#include <dirent.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "WindowsStandin.h"
#include "qor/platform/WindowsServices.h"

namespace korr::qor::platform {
namespace {

// One parsed fixture line. An empty rect stands for the size field "-"; title keeps the raw bytes
// until toWindowTitle converts them, since they need not be valid UTF-8.
struct FixtureWindow {
  WindowHandle handle = 0;
  uint32_t processId = 0;
  std::optional<WindowRect> rect;
  bool visible = false;
  bool enabled = false;
  std::string title;
};

// Accepts text only when strtoull consumes the whole of it without overflow: "12" passes, "12a"
// and "-1" do not. The sign is refused up front because strtoull would take "-1" and wrap it to
// the largest value. errno is cleared first, as a successful call leaves an old ERANGE in place.
bool readUnsigned(const std::string& text, int base, uint64_t& value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && end && *end == '\0';
}

// A title as a window keeps it. A byte of the fixture that is no UTF-8
// becomes an unpaired surrogate, the form of a title that is no valid text.
std::u16string toWindowTitle(const std::string& text) {
  std::u16string title;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    // Each round converts the longest valid run and then one bad byte. For the bytes 41 FF 42 it
    // appends 'A', then 0xDC00 | 0xFF = 0xDCFF, then 'B' in the second round.
    const gchar* invalid = end;
    g_utf8_validate_len(at, static_cast<gsize>(end - at), &invalid);
    glong length = 0;
    if (gunichar2* wide = g_utf8_to_utf16(at, static_cast<glong>(invalid - at), nullptr, &length, nullptr)) {
      title.append(reinterpret_cast<const char16_t*>(wide), static_cast<size_t>(length));
      g_free(wide);
    }
    if (invalid == end) break;
    // A NUL is UTF-8 too; the validation only stops at it.
    title += *invalid == '\0' ? u'\0' : static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(*invalid));
    at = invalid + 1;
  }
  return title;
}

// Splits off four tab-ended fields and takes the rest as the title, which may therefore hold tabs
// itself. A line with fewer than four tabs or a bad number gives nothing. The fields 0x10, 42,
// 800x600, v and the title Notes become handle 16, process 42, rect 0,0,800,600, visible but not
// enabled.
std::optional<FixtureWindow> parseWindowLine(const std::string& line) {
  std::string fields[4];
  size_t from = 0;
  for (auto& field : fields) {
    const size_t tab = line.find('\t', from);
    if (tab == std::string::npos) return std::nullopt;
    field = line.substr(from, tab - from);
    from = tab + 1;
  }
  FixtureWindow window;
  uint64_t number = 0;
  if (!readUnsigned(fields[0], 0, number) || number == 0) return std::nullopt;
  window.handle = number;
  if (!readUnsigned(fields[1], 10, number) || number > UINT32_MAX) return std::nullopt;
  window.processId = static_cast<uint32_t>(number);
  if (fields[2] != "-") {
    const size_t x = fields[2].find('x');
    uint64_t width = 0, height = 0;
    if (x == std::string::npos || !readUnsigned(fields[2].substr(0, x), 10, width) ||
        !readUnsigned(fields[2].substr(x + 1), 10, height) || width > INT32_MAX || height > INT32_MAX)
      return std::nullopt;
    window.rect = WindowRect{0, 0, static_cast<int64_t>(width), static_cast<int64_t>(height)};
  }
  window.visible = fields[3].find('v') != std::string::npos;
  window.enabled = fields[3].find('e') != std::string::npos;
  window.title = line.substr(from);
  return window;
}

// The whole fixture, read afresh: windows may come and go between calls.
std::vector<FixtureWindow> readFixture() {
  std::vector<FixtureWindow> windows;
  const char* path = std::getenv(standin::kWindowsFixtureVariable);
  if (!path || !*path) return windows;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The CR goes before the blank-line test, so an empty line of a CRLF file is skipped too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // A malformed line is dropped without a word and the lines after it still count.
    if (auto window = parseWindowLine(line)) windows.push_back(std::move(*window));
  }
  return windows;
}

// The first line with the handle wins when a handle appears twice, though topLevelWindows() lists
// both.
std::optional<FixtureWindow> findFixtureWindow(WindowHandle handle) {
  for (auto& window : readFixture())
    if (window.handle == handle) return window;
  return std::nullopt;
}

// Keeps no state: each query parses the fixture again, so two queries about one handle can see
// different files. A handle that is gone gets false, 0 or an empty value rather than an error.
class LinuxWindowServices : public cWindowServices {
 public:
  std::vector<WindowHandle> topLevelWindows() override {
    std::vector<WindowHandle> handles;
    for (const auto& window : readFixture()) handles.push_back(window.handle);
    return handles;
  }
  bool isWindowVisible(WindowHandle handle) override {
    auto window = findFixtureWindow(handle);
    return window && window->visible;
  }
  bool isWindowEnabled(WindowHandle handle) override {
    auto window = findFixtureWindow(handle);
    return window && window->enabled;
  }
  uint32_t windowProcessId(WindowHandle handle) override {
    auto window = findFixtureWindow(handle);
    return window ? window->processId : 0;
  }
  std::optional<WindowRect> windowRect(WindowHandle handle) override {
    auto window = findFixtureWindow(handle);
    return window ? window->rect : std::nullopt;
  }
  std::u16string windowTitle(WindowHandle handle) override {
    auto window = findFixtureWindow(handle);
    return window ? toWindowTitle(window->title) : std::u16string();
  }
};

class LinuxProcessServices : public cProcessServices {
 public:
  uint32_t currentProcessId() override { return static_cast<uint32_t>(getpid()); }

  // Only a failing opendir() gives no snapshot; a process whose link can no longer be read is just
  // left out.
  std::optional<std::vector<ProcessEntry>> processSnapshot() override {
    DIR* proc = opendir("/proc");
    if (!proc) return std::nullopt;
    std::vector<ProcessEntry> entries;
    while (dirent* entry = readdir(proc)) {
      uint64_t pid = 0;
      if (!readUnsigned(entry->d_name, 10, pid) || pid == 0 || pid > UINT32_MAX) continue;
      const std::string link = std::string("/proc/") + entry->d_name + "/exe";
      char target[4096];
      // readlink() adds no terminating NUL, so the string is built from the returned length.
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      std::string path(target, static_cast<size_t>(length));
      // Linux adds this suffix once the executable file has been removed, as after an upgrade;
      // without the cut "/opt/app (deleted)" would be listed as "app (deleted)".
      static const std::string deleted = " (deleted)";
      if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
      const size_t slash = path.rfind('/');
      entries.push_back({static_cast<uint32_t>(pid), slash == std::string::npos ? path : path.substr(slash + 1)});
    }
    closedir(proc);
    std::sort(entries.begin(), entries.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.processId < b.processId; });
    return entries;
  }
};

// Splits at dots and needs one or three numbers of 32 bits: "19045" becomes 10.0.19045, "6.1.7601"
// stays as it is, and "10.0" fails. An empty part, as in "10..1" or after a trailing dot, fails in
// readUnsigned.
std::optional<OsVersionInfo> parseVersion(const std::string& text) {
  std::vector<uint64_t> parts;
  size_t from = 0;
  while (true) {
    const size_t dot = text.find('.', from);
    uint64_t number = 0;
    if (!readUnsigned(text.substr(from, dot == std::string::npos ? std::string::npos : dot - from), 10, number) ||
        number > UINT32_MAX)
      return std::nullopt;
    parts.push_back(number);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (parts.size() == 1) return OsVersionInfo{10, 0, static_cast<uint32_t>(parts[0])};
  if (parts.size() == 3)
    return OsVersionInfo{static_cast<uint32_t>(parts[0]), static_cast<uint32_t>(parts[1]),
                         static_cast<uint32_t>(parts[2])};
  return std::nullopt;
}

class LinuxOsVersionService : public cOsVersionService {
 public:
  std::optional<OsVersionInfo> queryVersion() override {
    const char* configured = std::getenv(standin::kWindowsBuildVariable);
    if (!configured) return OsVersionInfo{10, 0, 19045};
    return parseVersion(configured);
  }
};

}  // namespace

// Built on the first call, which C++ makes thread-safe, and the same object on each later one.
cWindowServices& windowServices() {
  static LinuxWindowServices services;
  return services;
}

cProcessServices& processServices() {
  static LinuxProcessServices services;
  return services;
}

cOsVersionService& osVersionService() {
  static LinuxOsVersionService service;
  return service;
}

}  // namespace korr::qor::platform
