/*
 * Adds measurement to the capture and streaming base: it ties metrics to named elements of the
 * built pipeline, reads them on each tick and derives alerts, a streaming status and statistics.
 * The build has to come first, because bindMetric looks the elements up in the finished pipeline.
 * A tick updates the figures before it fills the sample or prints, so both show fresh values. The
 * streaming metric is guarded by streamingMetricMutex and handed out as a shared_ptr copy, which
 * stays usable while a rebuild replaces the member.
 */
#include "core/cCaptureAndStreamingPipeline.h"
#include "capture/cCaptureAppSources.h"
#include "core/ElementNames.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "capture/cCaptureVideoSources.h"
#include "metrics/QorStatsFormat.h"

namespace korr::qor {

// Called here as well because this class's metrics are destroyed before the base destructor runs,
// and work still going on could touch them.
cCaptureAndStreamingPipeline::~cCaptureAndStreamingPipeline() { shutdown(); }

// An output that has queues turns metrics on; nothing here turns them off again, so a later output
// without queues or a null one leaves them as they are.
bool cCaptureAndStreamingPipeline::setStreaming(std::shared_ptr<cStreamingCfg> output) {
  cCaptureAndStreamingPipelineBase::setStreaming(output);
  if (output && !output->hasNoQueues()) metricsEnabled = true;
  return true;
}

std::shared_ptr<cMetricStreamingBase> cCaptureAndStreamingPipeline::publishedStreamingMetric() const {
  std::lock_guard lock(streamingMetricMutex);
  return streamingMetric;
}

// The old streaming metric is dropped before the build, so that a failed build does not leave
// readers with figures from the previous output.
bool cCaptureAndStreamingPipeline::buildPipeline() {
  if (metricsEnabled) {
    std::lock_guard lock(streamingMetricMutex);
    streamingMetric.reset();
  }
  if (!cCaptureAndStreamingPipelineBase::buildPipeline()) return false;
  if (metricsEnabled) {
    attachVideoMetrics();
    attachAudioMetrics();
    attachStreamingMetric();
  }
  return true;
}

void cCaptureAndStreamingPipeline::bindMetric(cMetric& metric, const std::string& elementName) {
  // Named before the lookup, so the metric has its name for log lines even when no element is
  // found.
  metric.setName(elementName);
  auto pipeline = gst::adopt(getElementRef());
  if (!pipeline) return;
  auto found = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), elementName.c_str()));
  // A lookup that finds nothing leaves the metric unbound.
  if (found) metric.setElement(found.get());
}

bool cCaptureAndStreamingPipeline::attachVideoMetrics() {
  if (!videoEnabled) return false;
  bindMetric(videoCaptureQueueMetric, names::videoCaptureQueueOut);
  bindMetric(videoEncodingQueueMetric, names::videoEncodingQueueOut);
  bindMetric(videoRateMetric, names::videoRateElement);
  bindMetric(videoEncodingOutMetric, names::videoEncodingIdentityOut);
  bindMetric(videoCaptureOutMetric, names::videoCaptureIdentity);
  // All three are cleared first, so that a rebuild with another kind of source leaves just the one
  // that matches it.
  videoDeviceSrcMetric.reset();
  videoAppSrcMetric.reset();
  videoSrcMetric.reset();
  if (std::dynamic_pointer_cast<cCaptureVideoDeviceSrc>(videoCapture)) {
    videoDeviceSrcMetric = std::make_shared<cMetricVideoDeviceSrc>();
    bindMetric(*videoDeviceSrcMetric, names::videoCaptureElement);
  } else if (auto app = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture)) {
    videoAppSrcMetric = std::make_shared<cMetricAppSrc>();
    // An application source states its element name itself, while the other kinds use the fixed
    // capture element name.
    bindMetric(*videoAppSrcMetric, app->getElementName());
  } else {
    videoSrcMetric = std::make_shared<cMetricVideoSrc>();
    bindMetric(*videoSrcMetric, names::videoCaptureElement);
  }
  return true;
}

bool cCaptureAndStreamingPipeline::attachAudioMetrics() {
  if (!audioEnabled) return false;
  bindMetric(audioCaptureQueueMetric, names::audioCaptureQueueOut);
  bindMetric(audioEncodingQueueMetric, names::audioEncodingQueueOut);
  bindMetric(audioRateMetric, names::audioRateElement);
  bindMetric(audioCaptureOutMetric, names::audioCaptureIdentity);
  // Audio has a source metric for application sources only; with any other kind it stays empty and
  // updateStatistics skips it.
  audioAppSrcMetric.reset();
  if (auto app = std::dynamic_pointer_cast<cCaptureAudioAppSrc>(audioCapture)) {
    audioAppSrcMetric = std::make_shared<cMetricAppSrc>();
    bindMetric(*audioAppSrcMetric, app->getElementName());
  }
  return true;
}

bool cCaptureAndStreamingPipeline::attachStreamingMetric() {
  if (!streaming) return true;
  std::shared_ptr<cMetricStreamingBase> metric = makeStreamingMetric(streaming->getStreamingElement().getKind());
  if (metric) {
    // Bound while still private to this method and published under the lock afterwards, so no
    // reader sees a metric without its element.
    bindMetric(*metric, names::streamingOutElement);
    QOR_PIPELINE_LOG() << "Streaming element name " << metric->getName();
    std::lock_guard lock(streamingMetricMutex);
    streamingMetric = std::move(metric);
  } else if (streaming->getProtocolName() != "fake") {
    QOR_PIPELINE_LOG() << "No streaming metric available for streaming protocol [" << streaming->getProtocolName()
                       << "]";
  }
  return true;
}

// While running, the answer is what the last updateStatistics found. Error and NotStarted
// overwrite the stored value at once, without waiting for a tick; any other state returns it
// unchanged.
StreamingStatus cCaptureAndStreamingPipeline::getStreamingStatus() {
  const PipelineStatus current = status;
  if (current == PipelineStatus::Running) return streamingStatus;
  if (current == PipelineStatus::Error) streamingStatus = StreamingStatus::Error;
  else if (current == PipelineStatus::NotStarted) streamingStatus = StreamingStatus::NotStarted;
  return streamingStatus;
}

// False means there is no figure at all, with kbps at 0. True can still come with -1 for an output
// not measured yet, which the test for a positive value further down lets through even when
// nothing runs.
bool cCaptureAndStreamingPipeline::getStreamingBitrate(int64_t& kbps) {
  kbps = 0;
  auto metric = publishedStreamingMetric();
  if (!metricsEnabled || !metric) return false;
  kbps = metric->getBitrateKbps();
  // The metric keeps its last measurement once the ticks have ended; an
  // output that no longer runs sends nothing.
  if (!running && kbps > 0) kbps = 0;
  return true;
}

std::string cCaptureAndStreamingPipeline::getRunningTimeText() const {
  return formatClockTime(static_cast<uint64_t>(pipelinePosition.load()));
}

// Returns nanoseconds, or -1 for a missing pipeline, a missing element or a refused query; 0 is a
// real position.
int64_t cCaptureAndStreamingPipeline::queryPosition(const char* elementName) {
  auto pipeline = gst::adopt(getElementRef());
  if (!pipeline) return -1;
  auto element = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), elementName));
  gint64 position = -1;
  if (!element || !gst_element_query_position(element.get(), GST_FORMAT_TIME, &position)) return -1;
  return position;
}

void cCaptureAndStreamingPipeline::updateStatistics() {
  // Taken once, so the update, the byte count and the nothing-sent test all concern the same
  // metric even if a rebuild swaps it meanwhile.
  auto streamingNow = publishedStreamingMetric();
  if (metricsEnabled) {
    if (videoEnabled) {
      videoCaptureQueueMetric.update();
      if (videoDeviceSrcMetric) videoDeviceSrcMetric->update();
      if (videoAppSrcMetric) videoAppSrcMetric->update();
      if (videoSrcMetric) videoSrcMetric->update();
      videoEncodingQueueMetric.update();
      if (videoEncoding && videoEncoding->isVideorateEnabled()) videoRateMetric.update();
      videoCaptureOutMetric.update();
      videoEncodingOutMetric.update();
    }
    if (audioEnabled) {
      audioCaptureQueueMetric.update();
      audioEncodingQueueMetric.update();
      if (audioAppSrcMetric) audioAppSrcMetric->update();
      if (audioEncoding && audioEncoding->isAudiorateEnabled()) audioRateMetric.update();
      audioCaptureOutMetric.update();
    }
    if (streamingNow && streamingNow->update()) noteDeliveredBytes(streamingNow->getTotalBytes());
  }

  avDrift = 0;
  videoCapturePosition = videoEncodingPosition = videoEncodingQueuePosition = -1;
  audioCapturePosition = audioEncodingPosition = audioEncodingQueuePosition = -1;
  // Unlike the element positions, pipelinePosition is not reset first: a failed query keeps the
  // last known running time.
  if (auto pipeline = gst::adopt(getElementRef())) {
    gint64 position;
    if (gst_element_query_position(pipeline.get(), GST_FORMAT_TIME, &position)) pipelinePosition = position;
  }
  if (videoEnabled) {
    videoCapturePosition = queryPosition(names::videoCaptureElement);
    videoEncodingPosition = queryPosition(names::videoEncodingElement);
    videoEncodingQueuePosition = queryPosition(names::videoEncodingQueueOut);
  }
  if (audioEnabled) {
    audioCapturePosition = queryPosition(names::audioCaptureElement);
    audioEncodingPosition = queryPosition(names::audioEncodingElement);
    audioEncodingQueuePosition = queryPosition(names::audioEncodingQueueOut);
  }

  avOutOfSync = false;
  // Both positions have to be above 0, which leaves out failed queries (-1) and streams that have
  // not moved yet. Audio at 5.30 s and video at 5.05 s give a drift of 250000000 ns, over the 200
  // ms limit; a positive drift means audio is ahead.
  if (videoEnabled && audioEnabled && audioEncodingQueuePosition > 0 && videoEncodingQueuePosition > 0) {
    avDrift = audioEncodingQueuePosition - videoEncodingQueuePosition;
    avOutOfSync = std::llabs(avDrift) > 200000000LL;
  }
  // Read once so that every alert of this pass is judged alike. The framerate alert leaves a
  // margin of 3: with a target of 30 it is raised below 27, not at 27.
  const bool measured = metricsEnabled;
  // Only what was measured raises an alert: metrics turned on after the
  // build are bound to nothing and read 0, and a queue without a limit has
  // no maximum to reach.
  framerateUnderrun = measured && videoEncoding && videoEncodingOutMetric.isBound() &&
                      videoEncodingOutMetric.getBufferRate() < videoEncoding->getFramerate() - 3;
  videoEncoderTooSlow = measured && videoCaptureQueueMetric.isFull();
  // With audio present both encoding queues have to be full before the network is blamed. A full
  // video encoding queue alone still counts as a queue overflow below, so the status turns bad
  // either way.
  networkTooSlow =
      measured && videoEncodingQueueMetric.isFull() && (!audioEnabled || audioEncodingQueueMetric.isFull());
  queueOverflow = measured && (videoCaptureQueueMetric.isFull() || videoEncodingQueueMetric.isFull());
  // Queues that flow say nothing of a peer that takes nothing: what the
  // output's transport sent does (0 once measured; -1 is not measured yet).
  nothingSent = measured && streamingNow && streamingNow->getBitrateKbps() == 0;

  // NotStarted and Error outrank the alerts; every other state is judged by them. With metrics off
  // only the audio and video drift can make it bad.
  const PipelineStatus current = status;
  if (current == PipelineStatus::NotStarted) {
    streamingStatus = StreamingStatus::NotStarted;
  } else if (current == PipelineStatus::Error) {
    streamingStatus = StreamingStatus::Error;
  } else if (!avOutOfSync && !framerateUnderrun && !videoEncoderTooSlow && !networkTooSlow && !queueOverflow &&
             !nothingSent) {
    streamingStatus = StreamingStatus::Good;
  } else {
    streamingStatus = StreamingStatus::Bad;
    std::string line = "Bad streaming conditions: ";
    if (avOutOfSync) line += "Audio Video drift, ";
    if (framerateUnderrun) line += "Capture framerate under target framerate, ";
    if (videoEncoderTooSlow) line += "Video encoder too slow, ";
    if (networkTooSlow) line += "network too slow, ";
    if (queueOverflow) line += "Buffer queue overflowing, ";
    if (nothingSent) line += "nothing sent to the streaming server, ";
    QOR_PIPELINE_LOG() << line << "Please check network state or try different config";
  }
}

bool cCaptureAndStreamingPipeline::tick() {
  updateStatistics();
  if (metricsEnabled && sampleCallback) {
    cCaptureAndStreamingSampleStats sample;
    const auto elapsed = videoCaptureOutMetric.getElapsedSinceStart();
    sample.setTimeAndSource(elapsed, elapsed);
    sample.setCaptureFps(videoCaptureOutMetric.getBufferRate());
    sample.setEncodeFps(videoEncodingOutMetric.getBufferRate());
    // From bytes per second to kilobits per second: 250000 becomes 2000.
    sample.setEncodeKbps(videoEncodingOutMetric.getByteRate() * 8 / 1000);
    if (auto metric = publishedStreamingMetric())
      sample.setStreamingKbps(static_cast<double>(metric->getBitrateKbps()));
    sampleCallback(sample);
  }
  if (printStatsEnabled) {
    // Published before printing, because printStats only writes out what statsText holds.
    publishStats();
    printStats();
  }
  return true;
}

void cCaptureAndStreamingPipeline::publishStats() {
  if (jsonStats) buildStatisticsJson();
  else buildStatisticsText();
}

std::string cCaptureAndStreamingPipeline::getStatsText() { return statsText.get(); }

void cCaptureAndStreamingPipeline::printStats() {
  std::cout << statsText.get() << "\n";
  // The newline alone does not flush, so without this the text could sit in the buffer when the
  // output goes to a pipe or a file.
  std::cout.flush();
}

}  // namespace korr::qor
