#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/QorWindows.h"
#include "capture/cCaptureVideoSrc.h"

namespace korr::qor {

// One monitor, through desktop duplication, window-system capture or GDI.
class cCaptureVideoDesktopSrc : public cCaptureVideoSrc {
 public:
  std::string getSourceElement() override;
  std::vector<std::string> getSupportedPixelFormats() override;
  // Kept for the caller only: the encoding branch's videorate sets the rate.
  bool setFramerate(int64_t numerator, int64_t denominator) override;

  bool setShowCursor(bool show);
  bool setMonitorIndex(int32_t index);
  // "wgc", "dxgi" or "gdi"; anything else keeps the current API.
  bool setCaptureApi(const std::string& api);
  bool setCaptureMouseClick(bool capture);

 private:
  bool showCursor = false;
  int32_t monitorIndex = 0;
  int64_t framerateNum = 30;
  int64_t framerateDen = 1;
  std::string captureApi = "dxgi";
};

// One application window; the capture API is 0 wgc, 1 dxgi, 2 gdi.
class cCaptureVideoWindowCaptureWinSrc : public cCaptureVideoSrc {
 public:
  // The topmost window of any process whose title holds titlePart.
  explicit cCaptureVideoWindowCaptureWinSrc(const std::string& titlePart);
  // The handle 0 is kept as kNoWindow: the capture elements read 0 as "no
  // window" and capture the whole monitor instead, so a source that names
  // no window fails as an unknown window does.
  explicit cCaptureVideoWindowCaptureWinSrc(QorWindowHandle handle);

  std::string getSourceElement() override;
  bool setFramerate(int64_t numerator, int64_t denominator) override;

  bool setCaptureApi(int32_t api);
  bool setShowCursor(bool show);
  QorWindowHandle getWindowHandle() const { return windowHandle; }

 private:
  int32_t captureApi = 0;
  bool showCursor = false;
  QorWindowHandle windowHandle = kNoWindow;
};

std::shared_ptr<cCaptureVideoWindowCaptureWinSrc> makeWindowCaptureSourceByName(const std::string& titlePart,
                                                                                bool showCursor, int32_t captureApi);
std::shared_ptr<cCaptureVideoWindowCaptureWinSrc> makeWindowCaptureSourceByHandle(QorWindowHandle handle,
                                                                                  bool showCursor, int32_t captureApi);

// A capture device, by the device path the device lister gives.
class cCaptureVideoDeviceSrc : public cCaptureVideoSrc {
 public:
  explicit cCaptureVideoDeviceSrc(std::string devicePath) : devicePath(std::move(devicePath)) {}
  std::string getSourceElement() override;

 private:
  std::string devicePath;
};

class cCaptureVideoNdiSrc : public cCaptureVideoSrc {
 public:
  explicit cCaptureVideoNdiSrc(std::string ndiName) : ndiName(std::move(ndiName)) {}
  std::string getSourceElement() override;
  std::vector<std::string> getSupportedPixelFormats() override;

 private:
  std::string ndiName;
};

class cCaptureVideoTestSrc : public cCaptureVideoSrc {
 public:
  std::string getSourceElement() override;

 private:
  std::string pattern = "ball";
};

}  // namespace korr::qor
