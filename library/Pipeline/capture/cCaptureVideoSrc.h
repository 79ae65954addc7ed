/*
 * Builds the text of the video capture branch: getDescription asks the derived kind for its
 * element through getSourceElement, then appends the fixed names, the conversion and the queue.
 * The flip is read as the text is written, so changing it later leaves a text already handed out
 * as it was. HDR and pixel formats are refused until a kind overrides the queries that admit them.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/cCaptureSrc.h"
#include "core/ElementNames.h"
#include "core/PixelFormat.h"
#include "core/QorLog.h"

namespace korr::qor {

// The video capture branch: capture element, identity, conversion, optional
// vertical flip and the leaky output queue. Kinds choose the element.
class cCaptureVideoSrc : public cCaptureSrc {
 public:
  cCaptureVideoSrc() {
    queueName = names::videoCaptureQueueOut;
    queueElement.setName(queueName);
    queueLeaky = "downstream";
    identityElement.setName(names::videoCaptureIdentity);
  }

  // An empty return means failure, so callers must test for it. The extra properties are placed
  // before the first " ! " so that they apply to the capture element, and an override has to begin
  // its text with a space.
  std::string getDescription() override {
    std::string source = getSourceElement();
    if (source.empty()) {
      QOR_LOG() << "Impossible to create the capture source: plugin build failed";
      return "";
    }
    std::string text = source + " name=" + names::videoCaptureElement + getExtraProperties() +
                       " ! identity name=" + names::videoCaptureIdentity + " ! videoconvert";
    if (verticalFlip) text += " ! queue max-size-buffers=1 ! videoflip video-direction=GST_VIDEO_ORIENTATION_VERT";
    return text + writeQueue();
  }

  virtual bool acceptHdr() { return false; }
  virtual std::vector<std::string> getSupportedPixelFormats() { return {}; }
  virtual bool setFramerate(int64_t numerator, int64_t denominator) {
    QOR_LOG() << "Warning: please change framerate from inherited capture source and not base class";
    return false;
  }
  // Written right after " name=video-capture-element".
  virtual std::string getExtraProperties() { return ""; }

  // Switching HDR off succeeds for every kind; a refused request keeps the former value.
  bool setHdrEnabled(bool enabled) {
    if (enabled && !acceptHdr()) return false;
    hdrEnabled = enabled;
    return true;
  }
  // With the base's empty list, only the empty format passes.
  bool setPixelFormat(const std::string& format) {
    if (!isAcceptedPixelFormat(format, getSupportedPixelFormats())) return false;
    pixelFormat = format;
    return true;
  }
  bool setVerticalFlip(bool flip) {
    verticalFlip = flip;
    return true;
  }
  bool isRescaleAllowed() const { return allowRescale; }
  bool isHdrEnabled() const { return hdrEnabled; }
  const std::string& getPixelFormat() const { return pixelFormat; }
  NamedElement& getCaptureElement() { return captureElement; }

 protected:
  bool verticalFlip = false;
  bool allowRescale = true;
  bool hdrEnabled = false;
  std::string pixelFormat;
  NamedElement captureElement{names::videoCaptureElement, ElementKindVideoSource};
};

}  // namespace korr::qor
