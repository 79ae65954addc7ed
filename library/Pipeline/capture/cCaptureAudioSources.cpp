#include "capture/cCaptureAudioSources.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "capture/cCaptureSrcValues.h"
#include "core/QorFiles.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"

namespace korr::qor {

// Device

std::string cCaptureAudioDeviceSrc::getSourceElement() {
  // An empty id would let the parser take the next word as the value.
  if (deviceId.empty()) {
    QOR_LOG() << "No audio capture device id given";
    return "";
  }
  if (!isDeviceLaunchWritable(deviceId)) {
    QOR_LOG() << "The audio capture device id [" << deviceId << "] cannot be written into a launch description";
    return "";
  }
  return "wasapisrc device=" + deviceLaunchValue(deviceId);
}

// Sound file

namespace {

// multifilesrc reads its location as a printf format, filling in the index
// of the file it opens next. With every % doubled the format names exactly
// this path, and holding no conversion it names the same file at every
// index: each read opens the file anew, which is how the sound loops.
std::string printfLiteral(const std::string& path) {
  std::string format;
  format.reserve(path.size());
  for (char c : path) {
    if (c == '%') format += '%';
    format += c;
  }
  return format;
}

// A plain path keeps its usual double quotes; any other becomes one quoted,
// escaped token.
std::string quotedLocation(const std::string& location) {
  const std::string token = launchLiteral(location);
  return token == location ? "\"" + location + "\"" : token;
}

// What follows the path's last dot, unless that dot begins or ends it;
// empty when there is none.
std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot == path.size() - 1) return "";
  return path.substr(dot + 1);
}

}  // namespace

cCaptureAudioFileSrc::cCaptureAudioFileSrc(std::string filePath, int32_t fileType)
    : filePath(std::move(filePath)), fileType(fileType) {
  // A file is read faster than it plays; dropping would cut the sound.
  queueLeaky = "no";
}

int32_t cCaptureAudioFileSrc::getReadType() const {
  if (fileType != kTypeByExtension) return fileType == kTypeWav || fileType == kTypeMp4 ? fileType : kTypeByExtension;
  const std::string extension = extensionOf(filePath);
  if (extension == "wav") return kTypeWav;
  if (extension == "mp4") return kTypeMp4;
  return kTypeByExtension;
}

std::string cCaptureAudioFileSrc::getSourceElement() {
  if (filePath.empty()) {
    QOR_LOG() << "No audio file source where given. Use --audio-source-file-path parameter.\n";
    return "";
  }
  const int32_t type = getReadType();
  if (type == kTypeByExtension) {
    const std::string extension = extensionOf(filePath);
    if (fileType == kTypeByExtension && !extension.empty())
      QOR_LOG() << "Unsupported file extension: " << extension << "\n";
    QOR_LOG() << "Unsupported file type.\n";
    return "";
  }
  if (!checkLaunchWritable(filePath, "audio file path")) return "";
  // The extension is judged on the path as given, the file is the one the
  // description names.
  const std::string path = elementText(filePath);
  if (type == kTypeWav)
    return "multifilesrc location=" + quotedLocation(printfLiteral(path)) + " ! wavparse ignore-length=1";
  return "filesrc location=" + quotedLocation(path) + " ! decodebin";
}

bool wavFileHoldsSamples(const std::string& path) {
  const FileDescriptor file = openRegularFileForReading(path);
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  auto readAt = [&](uint64_t offset, unsigned char* bytes, size_t count) {
    return ::pread(file.get(), bytes, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
  };
  unsigned char header[12];
  if (size < sizeof header || !readAt(0, header, sizeof header)) return false;
  const std::string_view id(reinterpret_cast<const char*>(header), 4);
  const bool bigEndian = id == "RIFX";
  if ((id != "RIFF" && id != "RIFX" && id != "RF64") ||
      std::string_view(reinterpret_cast<const char*>(header) + 8, 4) != "WAVE")
    return true;
  // Chunk by chunk to the sound; every step moves on by 8 bytes at least.
  for (uint64_t offset = sizeof header; offset + 8 <= size;) {
    unsigned char chunk[8];
    if (!readAt(offset, chunk, sizeof chunk)) return false;
    if (std::string_view(reinterpret_cast<const char*>(chunk), 4) == "data") return offset + 8 < size;
    const uint64_t length = bigEndian ? (uint64_t{chunk[4]} << 24) | (chunk[5] << 16) | (chunk[6] << 8) | chunk[7]
                                      : (uint64_t{chunk[7]} << 24) | (chunk[6] << 16) | (chunk[5] << 8) | chunk[4];
    offset += 8 + length + (length & 1);
  }
  return false;
}

// Desktop mix

std::string cCaptureAudioLoopbackSrc::getSourceElement() {
  if (excludedPid == 0) return "wasapi2src loopback=true";
  return "wasapi2src loopback=true loopback-mode=exclude-process-tree loopback-target-pid=" +
         std::to_string(excludedPid);
}

bool cCaptureAudioLoopbackSrc::excludeApplication(const std::string& executableName) {
  if (isWindowsBuildAtLeast19041()) {
    excludedPid = findProcessIdByName(executableName);
    if (excludedPid == 0) {
      QOR_LOG() << "Impossible to exclude [" << executableName
                << "] from the audio desktop capture. This application is not running";
    }
  } else {
    QOR_LOG() << "This version of Windows doesn't support audio loopback capture. Windows build number 19041 or "
                 "greater is required";
    excludedPid = 0;
  }
  return excludedPid != 0;
}

// NDI

std::string cCaptureAudioNdiSrc::getSourceElement() {
  if (ndiName.empty()) {
    QOR_LOG() << "Invalid NDI source name\n";
    return "";
  }
  if (!checkLaunchWritable(ndiName, "NDI source name")) return "";
  return "zemndiaudiosrc timeout=100 ndi-name=" + launchValue(ndiName);
}

// Test tone

std::string cCaptureAudioTestSrc::getSourceElement() {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true"
       << " freq=" << frequency << " tick-interval=" << static_cast<int32_t>(tickIntervalMs * 1000000)
       << " volume=" << volume << " marker-tick-period=" << markerTickPeriod
       << " sine-periods-per-tick=" << sinePeriodsPerTick;
  return text.str();
}

// One application's sound

namespace {

// The handle as the window text gives it: leading blanks and a sign allowed,
// reading stops at the first non-digit. A text that holds no number, or one
// out of range, names no window.
QorWindowHandle readWindowHandle(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) {
    QOR_LOG() << "The window handle [" << text << "] is not a number";
    return kNoWindow;
  }
  return static_cast<QorWindowHandle>(value);
}

}  // namespace

cCaptureAudioWindowSrc::cCaptureAudioWindowSrc(bool byName, std::string window)
    : byName(byName), window(std::move(window)) {
  const QorWindowHandle handle = byName ? findNamedWindow(this->window) : readWindowHandle(this->window);
  targetPid = std::to_string(findWindowProcessId(handle));
}

std::string cCaptureAudioWindowSrc::getSourceElement() {
  return "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=" + targetPid;
}

}  // namespace korr::qor
