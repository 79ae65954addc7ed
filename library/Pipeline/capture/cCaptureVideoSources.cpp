/*
 * Turns video capture settings into GStreamer launch text for a monitor, a window, a capture
 * device, an NDI source or a test pattern. Setters store or refuse a value, and getSourceElement
 * later writes what is stored, so settings have to be made before the text is asked for. Window
 * sources settle their handle during construction, while device and NDI names are checked when the
 * text is written. There an empty string means that no source can be built.
 */
#include "capture/cCaptureVideoSources.h"

#include "capture/cCaptureSrcValues.h"
#include "core/QorLog.h"
#include "core/QorTextUtils.h"

namespace korr::qor {

// Monitor

std::string cCaptureVideoDesktopSrc::getSourceElement() {
  const std::string index = std::to_string(monitorIndex);
  const char* cursor = showCursor ? "true" : "false";
  // GDI is an element of its own with other property names, so "gdi" must not reach capture-api
  // below.
  if (captureApi == "gdi") return "gdiscreencapsrc monitor=" + index + " cursor=" + cursor;
  return "d3d11screencapturesrc monitor-index=" + index + " show-cursor=" + cursor + " capture-api=" + captureApi;
}

std::vector<std::string> cCaptureVideoDesktopSrc::getSupportedPixelFormats() {
  return {"420", "422", "444", "420-10", "422-10", "444-10"};
}

// The rate is stored but is no part of the text getSourceElement writes.
bool cCaptureVideoDesktopSrc::setFramerate(int64_t numerator, int64_t denominator) {
  framerateNum = numerator;
  framerateDen = denominator;
  return true;
}

bool cCaptureVideoDesktopSrc::setShowCursor(bool show) {
  showCursor = show;
  return true;
}

bool cCaptureVideoDesktopSrc::setMonitorIndex(int32_t index) {
  monitorIndex = index;
  return true;
}

// The accepted name is pasted into the launch text unescaped, so this list also keeps that text
// well formed. A refused name leaves the former choice in force.
bool cCaptureVideoDesktopSrc::setCaptureApi(const std::string& api) {
  if (api == "wgc" || api == "dxgi" || api == "gdi") {
    captureApi = api;
    return true;
  }
  QOR_LOG() << "The video capture API [" << api << "] is unknown. The API [" << captureApi << "] will be use.";
  return false;
}

bool cCaptureVideoDesktopSrc::setCaptureMouseClick(bool capture) {
  if (capture) {
    QOR_LOG() << "Capture Mouse Click not supported on a Windows system";
  }
  // False for both values, as no state changes; switching clicks off is merely not logged.
  return false;
}

// Window

cCaptureVideoWindowCaptureWinSrc::cCaptureVideoWindowCaptureWinSrc(const std::string& titlePart)
    : windowHandle(findNamedWindow(titlePart)) {}

namespace {

QorWindowHandle namedWindowHandle(QorWindowHandle handle) {
  // d3d11screencapturesrc treats a window-handle of 0 as unset and would capture a monitor
  // instead, so 0 becomes kNoWindow.
  if (handle != 0) return handle;
  QOR_LOG() << "The window handle 0 names no window: no window is captured";
  return kNoWindow;
}

}  // namespace

cCaptureVideoWindowCaptureWinSrc::cCaptureVideoWindowCaptureWinSrc(QorWindowHandle handle)
    : windowHandle(namedWindowHandle(handle)) {}

std::string cCaptureVideoWindowCaptureWinSrc::getSourceElement() {
  const std::string handle = std::to_string(windowHandle);
  const char* cursor = showCursor ? "1" : "0";
  // 1 picks DXGI and 2 picks GDI; any other number, such as 0 or 7, falls through to WGC, which is
  // why setCaptureApi can take every value.
  if (captureApi == 1)
    return "d3d11screencapturesrc capture-api=dxgi window-handle=" + handle + " show-cursor=" + cursor;
  if (captureApi == 2) return "gdiscreencapsrc window-handle=" + handle + " cursor=" + cursor;
  return "d3d11screencapturesrc capture-api=wgc window-handle=" + handle + " show-cursor=" + cursor;
}

bool cCaptureVideoWindowCaptureWinSrc::setFramerate(int64_t, int64_t) {
  QOR_LOG() << "warning: framerate setting is not supported for CaptureVideoWindowCaptureWinSrc";
  return false;
}

bool cCaptureVideoWindowCaptureWinSrc::setCaptureApi(int32_t api) {
  captureApi = api;
  return true;
}

bool cCaptureVideoWindowCaptureWinSrc::setShowCursor(bool show) {
  showCursor = show;
  return true;
}

std::shared_ptr<cCaptureVideoWindowCaptureWinSrc> makeWindowCaptureSourceByName(const std::string& titlePart,
                                                                                bool showCursor, int32_t captureApi) {
  // The title is looked up once, here. Without a match the caller still gets a source, one that
  // holds kNoWindow.
  auto source = std::make_shared<cCaptureVideoWindowCaptureWinSrc>(titlePart);
  source->setShowCursor(showCursor);
  source->setCaptureApi(captureApi);
  return source;
}

std::shared_ptr<cCaptureVideoWindowCaptureWinSrc> makeWindowCaptureSourceByHandle(QorWindowHandle handle,
                                                                                  bool showCursor, int32_t captureApi) {
  auto source = std::make_shared<cCaptureVideoWindowCaptureWinSrc>(handle);
  source->setShowCursor(showCursor);
  source->setCaptureApi(captureApi);
  return source;
}

// Device

std::string cCaptureVideoDeviceSrc::getSourceElement() {
  // An empty path would let the parser take the next word as the value.
  if (devicePath.empty()) {
    QOR_LOG() << "No video capture device path given";
    return "";
  }
  // The check decodes the path just as deviceLaunchValue does below, so it judges the text that is
  // really written: a\040b is tested as "a b".
  if (!isDeviceLaunchWritable(devicePath)) {
    QOR_LOG() << "The video capture device path [" << devicePath << "] cannot be written into a launch description";
    return "";
  }
  return "ksvideosrc do-stats=true device-path=" + deviceLaunchValue(devicePath);
}

// NDI

std::string cCaptureVideoNdiSrc::getSourceElement() {
  if (ndiName.empty()) {
    QOR_LOG() << "Invalid NDI source name\n";
    return "";
  }
  if (!checkLaunchWritable(ndiName, "NDI source name")) return "";
  std::string text = "zemndivideosrc timeout=100 ndi-name=" + launchValue(ndiName);
  // An empty format and the plain 420, 422 and 444 keep the element's default; "422-10", for
  // example, adds color-format=best.
  if (!pixelFormat.empty() && pixelFormat != "420" && pixelFormat != "422" && pixelFormat != "444")
    text += " color-format=best";
  return text;
}

std::vector<std::string> cCaptureVideoNdiSrc::getSupportedPixelFormats() {
  return {"420", "422", "420-10", "422-10", "420-12", "422-12", "422-16"};
}

// Test pattern

std::string cCaptureVideoTestSrc::getSourceElement() { return "videotestsrc is-live=true pattern=" + pattern; }

}  // namespace korr::qor
