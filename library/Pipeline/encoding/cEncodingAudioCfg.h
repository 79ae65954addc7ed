#pragma once

#include <cstdint>
#include <string>

#include "core/ElementNames.h"
#include "encoding/cEncodingCfg.h"

namespace korr::qor {

// The audio encoding branch: resampling and conversion to 16-bit samples,
// an optional rate keeper, the encoder, identity and output queue.
class cEncodingAudioCfg : public cEncodingCfg {
 public:
  cEncodingAudioCfg();

  std::string getDescription() override;
  virtual bool setBitrateKbps(int32_t kbps);
  virtual int32_t getBitrate() { return bitrate; }
  virtual std::string getCodecName() { return codecName; }
  virtual void setAudiorateEnabled(bool enabled) { audiorateEnabled = enabled; }

  bool isAudiorateEnabled() const { return audiorateEnabled; }
  void setChannels(uint32_t count) { channels = count; }
  void setForce48k(bool value) { force48k = value; }
  NamedElement& getRateElement() { return rateElement; }

 protected:
  // Stores kbps x 1000 when the encoder's "bitrate" property takes it; the
  // launch parser would otherwise keep the encoder's default in silence.
  bool setBitrateWithin(int32_t kbps, const char* factory);
  std::string getRawCaps() const;

  int32_t bitrate = 64000;
  uint32_t channels = 0;
  bool audiorateEnabled = true;
  NamedElement rateElement{names::audioRateElement, ElementKindAudioRate};
  std::string codecName;
  bool force48k = false;
};

// AAC through fdkaacenc.
class cEncodingAudioAacCfg : public cEncodingAudioCfg {
 public:
  cEncodingAudioAacCfg() { codecName = "aac"; }
  std::string getEncoderElement() override { return "fdkaacenc  bitrate=" + std::to_string(bitrate); }
  bool setBitrateKbps(int32_t kbps) override { return setBitrateWithin(kbps, "fdkaacenc"); }
};

// Opus through opusenc.
class cEncodingAudioOpusCfg : public cEncodingAudioCfg {
 public:
  cEncodingAudioOpusCfg() { codecName = "opus"; }
  std::string getEncoderElement() override;
  bool setBitrateKbps(int32_t kbps) override { return setBitrateWithin(kbps, "opusenc"); }

  bool setFrameSize(int32_t milliseconds) {
    frameSize = milliseconds;
    return true;
  }
  bool setAudioType(std::string value) {
    audioType = std::move(value);
    return true;
  }
  bool setBandwidth(std::string value) {
    bandwidth = std::move(value);
    return true;
  }
  bool setBitrateType(std::string value) {
    bitrateType = std::move(value);
    return true;
  }

 private:
  int32_t frameSize = 20;
  std::string audioType = "generic";
  std::string bandwidth = "fullband";
  std::string bitrateType = "constrained-vbr";
};

// Raw audio for the local preview and the measuring output.
class cEncodingAudioAutoCfg : public cEncodingAudioCfg {
 public:
  cEncodingAudioAutoCfg() { codecName = "auto"; }
  std::string getEncoderElement() override { return "audioresample ! audioconvert"; }
};

}  // namespace korr::qor
