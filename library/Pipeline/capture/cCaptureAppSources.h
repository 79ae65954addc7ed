#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "capture/cCaptureAppInterfaces.h"
#include "capture/cCaptureAudioSrc.h"
#include "capture/cCaptureVideoSrc.h"
#include "core/ElementNames.h"

namespace korr::qor {

// Colorimetry in the application source's own numbering, with the tables
// that map each code to the framework's numbers.
struct VideoColorimetry {
  int32_t primariesCode = 0;
  int32_t transferCode = 0;
  int32_t matrixCode = 0;
  int32_t rangeCode = 0;
  std::map<int32_t, int32_t> primariesTable;
  std::map<int32_t, int32_t> transferTable;
  std::map<int32_t, int32_t> matrixTable;
  std::map<int32_t, int32_t> rangeTable;

  // The framework's numeric form: range:matrix:transfer:primaries.
  std::string toString() const {
    auto read = [](const std::map<int32_t, int32_t>& table, int32_t code) {
      auto it = table.find(code);
      return std::to_string(it == table.end() ? 0 : it->second);
    };
    return read(rangeTable, rangeCode) + ":" + read(matrixTable, matrixCode) + ":" + read(transferTable, transferCode) +
           ":" + read(primariesTable, primariesCode);
  }
};

// A video source the application feeds; its appsrc is named
// "video-capture-element" so that the pipeline finds it.
class cCaptureVideoAppSrc : public cCaptureVideoSrc, public cCaptureAppCallback {
 public:
  virtual int32_t getWidth() = 0;
  virtual int32_t getHeight() = 0;
  virtual int32_t getFramerateNumerator() = 0;
  virtual int32_t getFramerateDenominator() = 0;
  virtual int32_t getPixelAspectRatioNumerator() = 0;
  virtual int32_t getPixelAspectRatioDenominator() = 0;
  virtual bool isAutoTimestamp() = 0;

  std::string getFormat() const { return format; }
  VideoColorimetry getColorimetry() const { return colorimetry; }
  std::string getElementName() const { return names::videoCaptureElement; }

 protected:
  std::string format = "RGB";
  VideoColorimetry colorimetry;
};

// An audio source the application feeds; its appsrc is named
// "audio-capture-element".
class cCaptureAudioAppSrc : public cCaptureAudioSrc, public cCaptureAppCallback {
 public:
  virtual bool isAutoTimestamp() = 0;
  std::string getElementName() const { return names::audioCaptureElement; }
};

}  // namespace korr::qor
