#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cCaptureAppSources.h"
#include "cCaptureAudioSrc.h"
#include "cCaptureVideoSrc.h"
#include "cEncodingAudioCfg.h"
#include "cEncodingVideoCfg.h"
#include "cMetric.h"
#include "cPipeline.h"
#include "cStreamingCfg.h"

namespace korr::qor {

// A text written on one thread and read on others (time stamps, the
// statistics text): every read gets a whole copy.
class GuardedText {
 public:
  std::string get() const {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  bool empty() const { return get().empty(); }

 private:
  mutable std::mutex mutex;
  std::string text;
};

// A pipeline of five parts (video and audio capture, video and audio encoding,
// one output), each writing its fragment of the launch description. Errors of
// the capture and streaming elements are routed to their retry handlers.
class cCaptureAndStreamingPipelineBase : public cPipeline {
 public:
  cCaptureAndStreamingPipelineBase();
  ~cCaptureAndStreamingPipelineBase() override;

  bool buildPipeline() override;
  int32_t startPipeline(bool synchronous) override;
  bool stopPipeline() override;
  void handleBusMessage(GstMessage* message) override;
  virtual bool setStreaming(std::shared_ptr<cStreamingCfg> output);
  virtual int32_t getStreamingStatus() = 0;
  virtual bool handleStreamingError(GstMessage* message);
  virtual bool handleSourceError(GstMessage* message);

  bool setVideoCapture(std::shared_ptr<cCaptureVideoSrc> source);
  bool setAudioCapture(std::shared_ptr<cCaptureAudioSrc> source);
  bool setVideoEncoding(std::shared_ptr<cEncodingVideoCfg> encoding);
  bool setAudioEncoding(std::shared_ptr<cEncodingAudioCfg> encoding);

  bool isAudioEnabled() const { return audioEnabled; }
  bool isVideoEnabled() const { return videoEnabled; }
  std::string getStreamUrl() const;
  std::string getStreamingStatusText();
  // The description of the last build, as handed to the parser.
  std::string getLaunchDescription() const { return launchDescription; }
  std::shared_ptr<cEncodingAudioCfg> getAudioEncoding() const { return audioEncoding; }

  // Local times of the last build, start and stop ("%FT%T%z"); read by the
  // web API's workers while the caller's thread writes them.
  GuardedText createdAt;
  GuardedText startedAt;
  GuardedText stoppedAt;

 protected:
  void replaceOpusForRtmp();
  void checkAppWindowResolution();
  // Logs in the pipeline's address-only form, used before an element exists.
  void logPlain(const std::string& text) const;

  std::shared_ptr<cCaptureVideoSrc> videoCapture;
  std::shared_ptr<cCaptureAudioSrc> audioCapture;
  std::shared_ptr<cEncodingVideoCfg> videoEncoding;
  std::shared_ptr<cEncodingAudioCfg> audioEncoding;
  std::shared_ptr<cStreamingCfg> streaming;
  std::atomic<int32_t> streamingStatus{0};
  bool videoEnabled = false;
  bool audioEnabled = false;
  bool videoAppSource = false;
  bool audioAppSource = false;
  bool videoAutoAppSource = false;
  bool audioAutoAppSource = false;
  std::atomic<bool> sourceError{false};
  std::atomic<bool> streamingError{false};
  std::shared_ptr<cRetryHandler> sourceRetryHandler;
  std::shared_ptr<cRetryHandler> streamingRetryHandler;
  std::string launchDescription;
};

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
  double captureFps = -1.0;
  double encodeFps = -1.0;
  double encodeKbps = -1.0;
  double streamingKbps = -1.0;
  Seconds time{0};
  Seconds sourceTime{0};
};

// Adds measurement: element metrics bound after the build, updated each
// second on the bus thread, turned into alerts, a streaming status, samples
// and (when printing) a statistics text.
class cCaptureAndStreamingPipeline : public cCaptureAndStreamingPipelineBase {
 public:
  using SampleCallback = std::function<void(cCaptureAndStreamingSampleStats)>;

  cCaptureAndStreamingPipeline() = default;
  ~cCaptureAndStreamingPipeline() override;

  bool buildPipeline() override;
  bool tick() override;
  bool setStreaming(std::shared_ptr<cStreamingCfg> output) override;
  int32_t getStreamingStatus() override;
  virtual void publishStats();
  virtual std::string getStatsText();
  virtual void printStats();

  void setMetricsEnabled(bool enabled) { metricsEnabled = enabled; }
  void setPrintStats(bool enabled) { printStatsEnabled = enabled; }
  void setJsonStats(bool enabled) { jsonStats = enabled; }
  void setStatsConfiguration(const cStatsConfiguration& configuration) { statsConfiguration = configuration; }
  void setSampleCallback(SampleCallback callback) { sampleCallback = std::move(callback); }
  bool isMetricsEnabled() const { return metricsEnabled; }

  bool getStreamingBitrate(int64_t& kbps);
  std::string getRunningTimeText() const;

  // The alerts of the last tick.
  bool isAvOutOfSync() const { return avOutOfSync; }
  bool isFramerateUnderrun() const { return framerateUnderrun; }
  bool isVideoEncoderTooSlow() const { return videoEncoderTooSlow; }
  bool isNetworkTooSlow() const { return networkTooSlow; }
  bool isQueueOverflow() const { return queueOverflow; }
  int64_t getAvDrift() const { return avDrift; }

 protected:
  bool attachVideoMetrics();
  bool attachAudioMetrics();
  bool attachStreamingMetric();
  void updateStatistics();
  void buildStatisticsJson();
  void buildStatisticsText();
  std::string buildStatisticsSections();
  // Binds a metric to the element of that name in the pipeline.
  void bindMetric(cMetric& metric, const std::string& elementName);
  int64_t queryPosition(const char* elementName);

  cMetricQueue videoCaptureQueueMetric;
  cMetricQueue audioCaptureQueueMetric;
  cMetricQueue videoEncodingQueueMetric;
  cMetricQueue audioEncodingQueueMetric;
  std::shared_ptr<cMetricStreamingBase> streamingMetric;
  cMetricVideoRate videoRateMetric;
  cMetricAudioRate audioRateMetric;
  std::shared_ptr<cMetricVideoDeviceSrc> videoDeviceSrcMetric;
  std::shared_ptr<cMetricVideoSrc> videoSrcMetric;
  std::shared_ptr<cMetricAppSrc> videoAppSrcMetric;
  std::shared_ptr<cMetricAppSrc> audioAppSrcMetric;
  cMetricIdentity videoEncodingOutMetric;
  cMetricIdentity videoCaptureOutMetric;
  cMetricIdentity audioCaptureOutMetric;
  std::atomic<bool> metricsEnabled{false};
  bool printStatsEnabled = true;
  bool jsonStats = true;
  GuardedText statsText;
  cStatsConfiguration statsConfiguration;
  SampleCallback sampleCallback;
  int64_t videoCapturePosition = 0;
  int64_t videoEncodingPosition = 0;
  int64_t videoEncodingQueuePosition = 0;
  int64_t audioCapturePosition = 0;
  int64_t audioEncodingPosition = 0;
  int64_t audioEncodingQueuePosition = 0;
  // Written by the tick, read by callers on other threads.
  std::atomic<int64_t> avDrift{0};
  std::atomic<bool> avOutOfSync{false};
  std::atomic<bool> framerateUnderrun{false};
  std::atomic<bool> videoEncoderTooSlow{false};
  std::atomic<bool> networkTooSlow{false};
  std::atomic<bool> queueOverflow{false};
  std::atomic<int64_t> pipelinePosition{0};
  // The streaming metric as the web API's threads see it: swapped whole.
  std::shared_ptr<cMetricStreamingBase> publishedStreamingMetric() const;

 private:
  mutable std::mutex streamingMetricMutex;
};

// Configures the application source elements (appsrc) of sources that the
// application feeds. Idle for every other source.
class cAppCaptureAndStreamingPipeline : public cCaptureAndStreamingPipeline {
 public:
  ~cAppCaptureAndStreamingPipeline() override;
  bool buildPipeline() override;
  virtual bool configureVideoAppSrc();
  virtual bool configureAudioAppSrc();

 protected:
  void setVideoAppSrcCaps();
  void setAudioAppSrcCaps();
  GstElementPtr videoAppSrcElement;
  GstElementPtr audioAppSrcElement;
};

// Runs one pushing thread per automatic application source, pulling buffers
// from the source and pushing them into its appsrc at the media's pace.
class cAutoAppCaptureAndStreamingPipeline : public cAppCaptureAndStreamingPipeline {
 public:
  ~cAutoAppCaptureAndStreamingPipeline() override;
  bool buildPipeline() override;
  int32_t startPipeline(bool synchronous) override;
  bool stopPipeline() override;
  bool replay() override;
  bool hasSourceEnded() override { return sourceEnded || audioSourceEnded; }

  bool startVideoPushing();
  bool startAudioPushing();
  bool stopVideoPushing();
  bool stopAudioPushing();

 protected:
  static void onVideoNeedData(GstElement* appsrc, guint length, gpointer self);
  static void onVideoEnoughData(GstElement* appsrc, gpointer self);
  static void onAudioNeedData(GstElement* appsrc, guint length, gpointer self);
  static void onAudioEnoughData(GstElement* appsrc, gpointer self);

  void pushVideoData();
  void pushAudioData();
  // Lines about the pushing threads: "[" kept element name "] " text.
  void logPush(const std::string& text) const;
  // Lines of the appsrc signal handlers: "[" getName() "] " text.
  void logSignal(const std::string& text) const;

  std::atomic<bool> videoPushing{false};
  std::atomic<bool> audioPushing{false};
  std::thread videoPushThread;
  std::thread audioPushThread;
  std::atomic<bool> videoCaptureEnabled{false};
  std::atomic<bool> audioCaptureEnabled{false};
  // Audio keeps its own end so that it never ends a video-fed pipeline.
  std::atomic<bool> audioSourceEnded{false};
};

// The class every engine pipeline is made of; also keeps the output element
// of an application output.
class cAutoAppCaptureAndAppStreamingPipeline : public cAutoAppCaptureAndStreamingPipeline {
 public:
  ~cAutoAppCaptureAndAppStreamingPipeline() override;
  bool buildPipeline() override;

 protected:
  GstElementPtr streamingOutElement;
};

}  // namespace korr::qor
