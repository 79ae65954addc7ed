#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/cCaptureAndStreamingStats.h"
#include "metrics/cMetric.h"
#include "pipeline/GuardedText.h"
#include "pipeline/cCaptureAndStreamingPipelineBase.h"

namespace korr::qor {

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
  StreamingStatus getStreamingStatus() override;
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

  // Alerts of the last tick.
  bool isVideoEncoderTooSlow() const { return videoEncoderTooSlow; }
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
  std::atomic<bool> nothingSent{false};
  std::atomic<int64_t> pipelinePosition{0};
  // The streaming metric as the web API's threads see it: swapped whole.
  std::shared_ptr<cMetricStreamingBase> publishedStreamingMetric() const;

 private:
  mutable std::mutex streamingMetricMutex;
};

}  // namespace korr::qor
