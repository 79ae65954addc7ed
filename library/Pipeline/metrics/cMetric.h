#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/NamedElement.h"
#include "core/QorTextUtils.h"
#include "qor/GstRef.h"

namespace korr::qor {

// Reads the counters or levels of one element of a running pipeline, with
// rates over the time since the previous successful reading. A metric only
// reads (properties, "stats" structures, current caps); it never changes the
// pipeline. Updates and the reads that follow them run on one thread (the
// pipeline's bus thread), so the values take no lock; a value read elsewhere
// says so where it is declared.
class cMetric {
 public:
  cMetric();
  cMetric(const cMetric&) = delete;
  cMetric& operator=(const cMetric&) = delete;
  virtual ~cMetric();

  // Reads the element into the metric's own values; false leaves them.
  virtual bool measure() = 0;

  // Takes a fresh clock reading and measures; false without an element or
  // when the measurement failed (the next interval then spans both calls).
  bool update();
  // The same with the clock reading given, so that rates over an exact
  // interval can be checked.
  bool updateAt(SteadyTimePoint now);

  // Holds a reference of its own to element (the caller keeps its own);
  // nullptr, as a failed lookup gives, leaves the metric unbound. The name
  // becomes the element's.
  bool setElement(GstElement* element);
  bool setName(std::string value);

  // Only a bound metric measures anything; an unbound one keeps its initial
  // values for ever, which must not be read as a measurement.
  bool isBound() const { return element != nullptr; }
  const std::string& getName() const { return name; }

  double getSecondsSinceLastUpdate() const { return secondsSinceLastUpdate; }
  double getSecondsSinceStart() const { return secondsSinceStart; }
  std::chrono::duration<double> getElapsedSinceStart() const {
    return std::chrono::duration<double>(secondsSinceStart);
  }

 protected:
  GstElement* getElement() const { return element.get(); }

 private:
  gst::ElementRef element;
  std::string name = "undefined";
  SteadyTimePoint lastUpdate;
  SteadyTimePoint startTime;
  SteadyTimePoint updateTime;
  double secondsSinceLastUpdate = 0.0;
  double secondsSinceStart = 0.0;
};

class cMetricQueue : public cMetric {
 public:
  bool measure() override;

  uint32_t getCurrentLevelBuffers() const { return currentLevelBuffers; }
  uint32_t getMaxSizeBuffers() const { return static_cast<uint32_t>(maxSizeBuffers); }
  // A maximum of 0 means no limit, and an unbound queue has never been
  // read, so only a bound queue with a maximum can be full.
  bool isFull() const;

  uint32_t currentLevelBuffers = 0;
  // The last non-zero level: a queue that has just emptied keeps showing
  // how much it held.
  uint64_t currentLevelTimeMs = 0;
  int64_t maxSizeBuffers = 0;
  uint32_t maxSizeTimeMs = 0;
  int64_t outputWidth = 0;
  int64_t outputHeight = 0;
};

class cMetricIdentity : public cMetric {
 public:
  bool measure() override;

  double getBufferRate() const { return bufferRate; }
  double getByteRate() const { return byteRate; }

  uint64_t numBuffers = 0;
  uint64_t numBytes = 0;
  double bufferRate = 0.0;
  double byteRate = 0.0;
  double averageBufferRate = 0.0;
  double averageByteRate = 0.0;
};

class cMetricVideoRate : public cMetric {
 public:
  bool measure() override;

  uint64_t in = 0;
  uint64_t out = 0;
  uint64_t drop = 0;
  uint64_t duplicate = 0;
  double inRate = 0.0;
  double outRate = 0.0;
};

class cMetricAudioRate : public cMetric {
 public:
  bool measure() override;

  uint64_t getDrop() const { return drop; }

  uint64_t in = 0;
  uint64_t out = 0;
  uint64_t drop = 0;
};

class cMetricVideoSrc : public cMetric {
 public:
  bool measure() override;

  float getFramerate() const { return framerate; }

  float framerate = 0.0f;
  uint64_t fpsNumerator = 0;
  uint64_t fpsDenominator = 0;
  uint64_t width = 0;
  uint64_t height = 0;

 protected:
  // Size and frame rate from the current caps of the "src" pad, when there
  // are any.
  void measureCaps();
};

// A capture device source whose driver reports its rate in an "fps"
// property; the negotiated caps win when they carry a rate.
class cMetricVideoDeviceSrc : public cMetricVideoSrc {
 public:
  bool measure() override;
};

class cMetricAppSrc : public cMetric {
 public:
  bool measure() override;

  uint64_t currentLevelBytes = 0;
  uint64_t currentLevelBuffers = 0;
};

// The bytes an output has sent; the bitrate is the kilobits sent since the
// previous successful reading (once a second, so kilobits per second), -1
// until the first.
class cMetricStreamingBase : public cMetric {
 public:
  virtual uint64_t getTotalBytes() const { return totalBytes; }
  virtual int64_t getBitrateKbps() const { return bitrateKbps; }

  uint64_t totalBytes = 0;
  // Read by web API workers while the bus thread updates it.
  std::atomic<int64_t> bitrateKbps{-1};

 protected:
  // A new byte total: the bitrate becomes the kilobits sent since the last.
  void recordTotal(uint64_t total);
};

class cMetricStreamingRtmp : public cMetricStreamingBase {
 public:
  bool measure() override;
};

// The RTSP client sink is a bin; its RTP sessions carry the counters.
class cMetricStreamingRtsp : public cMetricStreamingBase {
 public:
  bool measure() override;

 private:
  // What the session had counted when the transport's sockets came, which
  // the sockets' own counts, starting at 0, are added to.
  std::optional<uint64_t> countedBeforeSockets;
};

class cMetricStreamingSrt : public cMetricStreamingBase {
 public:
  bool measure() override;

  int64_t packetsSent = 0;
  int32_t packetsSentLost = 0;
  int32_t packetsRetransmitted = 0;
  int32_t packetsSentDropped = 0;
  int64_t packetsSentDelta = 0;
  int32_t packetsSentLostDelta = 0;
  int32_t packetsRetransmittedDelta = 0;
  int32_t packetsSentDroppedDelta = 0;
  int32_t packetAckReceived = 0;
  int32_t packetNackReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesRetransmitted = 0;
  uint64_t bytesSentDropped = 0;
  int64_t sendDurationUs = 0;
  double sendRateMbps = 0.0;
  int32_t negotiatedLatencyMs = 0;
  double bandwidthMbps = 0.0;
  double rttMs = 0.0;
};

// The metric that reads an output's streaming element of this kind (the
// RTMP, RTSP and SRT sinks), or none.
std::unique_ptr<cMetricStreamingBase> makeStreamingMetric(ElementKind kind);

}  // namespace korr::qor
