#pragma once

#include <cstdint>
#include <string>

#include "capture/cCaptureSrc.h"
#include "core/ElementNames.h"
#include "core/QorLog.h"

namespace korr::qor {

// The audio capture branch: capture element, identity and output queue.
// Kinds choose the element; the sample settings are read only by the
// application-fed pipeline.
class cCaptureAudioSrc : public cCaptureSrc {
 public:
  cCaptureAudioSrc() {
    queueName = names::audioCaptureQueueOut;
    queueElement.setName(queueName);
    queueLeaky = "downstream";
    identityElement.setName(names::audioCaptureIdentity);
  }

  std::string getDescription() override {
    std::string source = getSourceElement();
    if (source.empty()) {
      QOR_LOG() << "Impossible to create the capture source: plugin build failed";
      return "";
    }
    // The audio branch always ends with its queue, whatever the switch says.
    return source + " name=" + names::audioCaptureElement + " ! identity name=" + names::audioCaptureIdentity +
           writeQueue(true);
  }

  virtual bool setChannels(uint32_t n) {
    if (n > 28) {
      QOR_LOG() << "Unsupported amount of channels, value ignored";
      return false;
    }
    channels = n;
    return true;
  }
  virtual uint32_t getChannels() { return channels; }
  virtual bool setRate(int32_t value) {
    rate = value;
    return true;
  }
  virtual int32_t getRate() { return rate; }
  virtual bool setFormat(std::string value) {
    format = std::move(value);
    return true;
  }
  virtual std::string getFormat() { return format; }
  virtual bool setLayout(std::string value) {
    layout = std::move(value);
    return true;
  }
  virtual std::string getLayout() { return layout; }
  virtual bool setUserPointer(void* pointer) {
    userPointer = pointer;
    return true;
  }
  virtual bool setMaxBytes(int64_t value) {
    maxBytes = value;
    return true;
  }
  virtual void* getUserPointer() { return userPointer; }
  virtual int64_t getMaxBytes() { return maxBytes; }

  bool getNeeds48k() const { return needs48k; }
  // Bits of the first `channels` standard positions; 0 for mono and stereo.
  uint64_t getChannelMaskText() {
    const uint64_t mask = channels <= 2 ? 0 : (channels >= 64 ? ~0ull : (1ull << channels) - 1);
    QOR_LOG() << "channel-mask of value " << mask
              << " automatically generated based on the amount of audio-channels set (" << channels << ")";
    return mask;
  }

 protected:
  bool needs48k = false;
  uint32_t channels = 2;
  int32_t rate = 44100;
  std::string format = "S16LE";
  std::string layout = "interleaved";
  void* userPointer = nullptr;
  int64_t maxBytes = 200000;
};

}  // namespace korr::qor
