#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/cCaptureVideoSrc.h"
#include "encoding/cEncodingCfg.h"

namespace korr::qor {

// True when QOR_TESTING_IGNORE_MAX_RESOLUTION is present, whatever its
// value; read at each call.
bool isIgnoreMaxResolutionSet();

// The video encoding branch: bounding scaler, scaler, rate limiter, raw caps,
// encoder, identity and output queue.
class cEncodingVideoCfg : public cEncodingCfg {
 public:
  // qorvideoscale takes max-width and max-height up to this; the launch
  // parser would keep its default (no limit) for anything larger.
  static constexpr uint32_t maxScalerSize = 99999;
  // The largest kilobit rate whose bits-per-second form still fits the
  // 32-bit property of the software encoder.
  static constexpr uint32_t maxBitrateKbps = 4294967;

  cEncodingVideoCfg();

  std::string getDescription() override;

  virtual std::string getCaps();
  virtual bool setResolution(uint32_t newWidth, uint32_t newHeight);
  virtual bool setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight);
  virtual bool setFramerate(uint32_t numerator, uint32_t denominator);
  virtual bool setBitrate(uint32_t kbps);
  virtual bool setDropOnly(bool value);
  virtual bool isDropOnly() { return dropOnly; }
  virtual uint32_t getBitrate() { return bitrate; }
  virtual uint32_t getWidth() { return width; }
  virtual uint32_t getHeight() { return height; }
  virtual uint32_t getMaxWidth() { return maxWidth; }
  virtual uint32_t getMaxHeight() { return maxHeight; }
  virtual uint32_t getFramerateNum() { return framerateNum; }
  virtual uint32_t getFramerateDen() { return framerateDen; }
  virtual double getFramerate();
  virtual std::string getCodecName() { return codecName; }
  virtual std::string getEncoderVendor() { return encoderVendor; }
  virtual std::string getEncoderElementName() { return encoderElementName; }
  virtual void setVideorateEnabled(bool enabled) { videorateEnabled = enabled; }
  virtual bool isVideorateEnabled() { return videorateEnabled; }
  virtual std::vector<std::string> getSupportedPixelFormats() { return {}; }

  bool setPixelFormat(const std::string& format);
  void setProcessingUnit(int32_t unit) { processingUnit = unit; }
  int32_t getProcessingUnit() const { return processingUnit; }
  void setAllowRescale(bool allow) { allowRescale = allow; }
  void setEncodingQueueEnabled(bool enabled) { encodingQueueEnabled = enabled; }
  NamedElement& getRateElement() { return rateElement; }

 protected:
  uint32_t aligned(uint32_t value) const { return value & (0u - dimensionAlignment); }
  // Frames between key frames: one second's worth, rounded.
  uint64_t getGopSize() const;
  bool checkMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) const;

  uint32_t framerateNum = 30;
  uint32_t framerateDen = 1;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t bitrate = 5000;
  NamedElement rateElement{"video-rate-element", ElementKindVideoRate};
  uint8_t dimensionAlignment = 1;
  bool videorateEnabled = true;
  bool dropOnly = false;
  int32_t processingUnit = 0;
  bool encodingQueueEnabled = true;
  bool allowRescale = true;
  std::string codecName;
  std::string encoderVendor;
  std::string encoderElementName;
  int32_t rawFormat = 0;
  std::string pixelFormat;
};

// H.264 through OpenH264 on the CPU or NVIDIA's encoder.
class cEncodingVideoH264Cfg : public cEncodingVideoCfg {
 public:
  enum Encoder : int32_t { EncoderNone = 0, EncoderOpenH264 = 1, EncoderNvidia = 2 };

  cEncodingVideoH264Cfg();

  std::string getEncoderElement() override;
  bool setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) override;
  std::vector<std::string> getSupportedPixelFormats() override { return {"420"}; }

  bool setSlices(int32_t count);
  bool setThreads(int32_t count);
  bool setPreferredEncoder(int32_t encoder) {
    preferredEncoder = encoder;
    return true;
  }
  int32_t chooseEncoder();
  // Keeps an application-fed source's frame within 4096 x 2304 pixels of
  // area; other sources are left alone.
  void reduceAppWindowResolution(const std::shared_ptr<cCaptureVideoSrc>& source);

 private:
  int32_t threads = 4;
  int32_t slices = 4;
  int32_t preferredEncoder = 0;
};

// H.265 through NVIDIA, Quick Sync or Media Foundation encoders.
class cEncodingVideoH265Cfg : public cEncodingVideoCfg {
 public:
  enum Encoder : int32_t {
    EncoderNone = 0,
    EncoderMediaFoundation = 1,
    EncoderNvidia = 2,
    EncoderQuickSync = 3
  };

  cEncodingVideoH265Cfg();

  std::string getEncoderElement() override;
  bool isAvailable() override;
  bool setMaxResolution(uint32_t newMaxWidth, uint32_t newMaxHeight) override;
  std::vector<std::string> getSupportedPixelFormats() override;

  bool setPreferredEncoder(int32_t encoder) {
    preferredEncoder = encoder;
    return true;
  }
  int32_t chooseEncoder();
  // One encoder kind (1 Media Foundation, 2 NVIDIA, 3 Quick Sync) or, for 0,
  // any of them.
  static bool isH265EncoderAvailable(int32_t kind);

 private:
  int32_t preferredEncoder = 0;
};

// A still image; the encoder text carries its own caps.
class cEncodingVideoImageCfg : public cEncodingVideoCfg {
 public:
  explicit cEncodingVideoImageCfg(std::string format) : imageFormat(std::move(format)) {}
  std::string getCaps() override { return ""; }

 protected:
  std::string imageFormat;
};

// One JPEG picture, after which the encoder ends the stream.
class cEncodingVideoJpegCfg : public cEncodingVideoImageCfg {
 public:
  cEncodingVideoJpegCfg();
  std::string getEncoderElement() override;
  std::vector<std::string> getSupportedPixelFormats() override { return {"420"}; }
};

// Raw video passed on unencoded.
class cEncodingVideoRawCfg : public cEncodingVideoCfg {
 public:
  cEncodingVideoRawCfg() { codecName = "raw"; }
  std::string getEncoderElement() override { return "identity name=video-encoding-element"; }
};

}  // namespace korr::qor
