/*
 * Turns the audio settings into the GStreamer launch text of one encoding branch. getDescription()
 * takes the encoder text from the derived class and sets it between the raw caps in front and the
 * identity and output queue behind. The bitrate setters check a rate against the encoder's own
 * property range and store it in bits per second. Settings are read only when the text is written,
 * so a later change needs a new description.
 */
#include "encoding/cEncodingAudioCfg.h"
#include "core/ElementNames.h"

#include "core/QorLog.h"
#include "core/QorTextUtils.h"
#include "core/cQueue.h"

namespace korr::qor {

cEncodingAudioCfg::cEncodingAudioCfg() {
  queueName = names::audioEncodingQueueOut;
  queueElement.setName(queueName);
  identityElement.setName(names::audioEncodingIdentityOut);
}

std::string cEncodingAudioCfg::getDescription() {
  // An empty encoder text is the failure signal, so it is checked before any other part is
  // written, and it becomes an empty description.
  const std::string encoder = getEncoderElement();
  if (encoder.empty()) {
    QOR_LOG() << "Impossible to create the audio encoder: plugin build failed";
    return "";
  }
  // The first audioconvert reaches the S16LE caps from other sample formats; the one after the
  // caps lets the encoder negotiate a different format.
  std::string text = "audioresample ! audioconvert ! " + getRawCaps() + " ! audioconvert";
  if (audiorateEnabled) text += " ! audiorate name=" + rateElement.getName();
  // The name lands on the encoder text's last element.
  text +=
      " ! " + encoder + " name=" + names::audioEncodingElement + " ! identity name=" + names::audioEncodingIdentityOut;
  return text + writeBranchQueue(queueName, queueBuffers, queueLeaky);
}

std::string cEncodingAudioCfg::getRawCaps() const {
  std::string caps = "audio/x-raw, format=S16LE";
  // Zero channels leaves the count to negotiation. Two channels with force48k give "audio/x-raw,
  // format=S16LE, channels=2, rate=48000".
  if (channels != 0) caps += ", channels=" + std::to_string(channels);
  if (force48k) caps += ", rate=48000";
  return caps;
}

bool cEncodingAudioCfg::setBitrateKbps(int32_t kbps) { return setBitrateWithin(kbps, nullptr); }

bool cEncodingAudioCfg::setBitrateWithin(int32_t kbps, const char* factory) {
  // Widened before multiplying: 3000000 kbps is 3000000000 bits per second, more than 32 signed
  // bits hold.
  const int64_t bps = static_cast<int64_t>(kbps) * 1000;
  // Without the encoder at hand, any rate the 32-bit property can hold.
  int64_t minimum = 0;
  int64_t maximum = INT32_MAX;
  if (factory && !getElementIntPropertyRange(factory, "bitrate", minimum, maximum)) {
    minimum = 0;
    maximum = INT32_MAX;
  }
  // A refused rate leaves the earlier bitrate in place. With the fallback range, 2147483 kbps
  // passes, while 2147484 and negative values do not.
  if (bps < minimum || bps > maximum) {
    QOR_LOG() << "Invalid audio bitrate [" << kbps << "] kbps" << (factory ? " for " : "") << (factory ? factory : "")
              << ": expected " << minimum << " to " << maximum << " bits per second";
    return false;
  }
  bitrate = static_cast<int32_t>(bps);
  return true;
}

std::string cEncodingAudioOpusCfg::getEncoderElement() {
  // The three names come from the caller's arguments: written as single
  // tokens, so a stray value fails the parse instead of adding elements.
  for (const std::string* value : {&bitrateType, &audioType, &bandwidth}) {
    if (!isLaunchWritable(*value)) {
      QOR_LOG() << "The Opus setting [" << *value << "] cannot be written into a launch description";
      return "";
    }
  }
  return "opusenc bitrate=" + std::to_string(bitrate) + " bitrate-type=" + launchValue(bitrateType) +
         " audio-type=" + launchValue(audioType) + " bandwidth=" + launchValue(bandwidth) +
         " frame-size=" + std::to_string(frameSize);
}

}  // namespace korr::qor
