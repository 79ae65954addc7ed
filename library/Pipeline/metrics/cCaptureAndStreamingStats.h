/*
 * Plain value holders for the statistics: one class carries the section switches that the text and
 * JSON builders consult, the other carries the rates and times of a single sample. Neither
 * computes rates or checks what it is given.
 */
#pragma once

#include <chrono>

namespace korr::qor {

// Which sections the statistics text shows.
class cStatsConfiguration {
 public:
  virtual ~cStatsConfiguration() = default;
  bool showStatus = true;
  bool showRunningTime = true;
  bool showVideoCapture = true;
  bool showAudioCapture = true;
  bool showQueues = true;
  bool showRates = true;
  bool showStreaming = true;

  // When this is false both builders return before touching the stored text, so the last one
  // stays.
  bool anyOn() const {
    return showStatus || showRunningTime || showVideoCapture || showAudioCapture || showQueues || showRates ||
           showStreaming;
  }
};

// One second of a running pipeline; -1.0 marks a rate that was not measured.
class cCaptureAndStreamingSampleStats {
 public:
  using Seconds = std::chrono::duration<double>;
  virtual ~cCaptureAndStreamingSampleStats() = default;

  void setCaptureFps(double value) { captureFps = value; }
  void setEncodeFps(double value) { encodeFps = value; }
  void setEncodeKbps(double value) { encodeKbps = value; }
  void setStreamingKbps(double value) { streamingKbps = value; }
  // Both times are replaced together so that a sample does not pair a new time with an old source
  // time.
  void setTimeAndSource(Seconds t, Seconds source) {
    time = t;
    sourceTime = source;
  }
  double getCaptureFps() const { return captureFps; }
  double getEncodeFps() const { return encodeFps; }
  double getEncodeKbps() const { return encodeKbps; }
  double getStreamingKbps() const { return streamingKbps; }
  Seconds getTime() const { return time; }
  Seconds getSourceTime() const { return sourceTime; }

 private:
  // A negative start value keeps "not measured" distinct from a measured rate of 0.
  double captureFps = -1.0;
  double encodeFps = -1.0;
  double encodeKbps = -1.0;
  double streamingKbps = -1.0;
  Seconds time{0};
  Seconds sourceTime{0};
};

}  // namespace korr::qor
