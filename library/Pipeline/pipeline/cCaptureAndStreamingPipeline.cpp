/*
 * Measures a running pipeline once per tick and turns the readings into a verdict and a report. A
 * build binds metric objects to named elements; each tick updates them, asks elements for their
 * positions, derives the alerts and the streaming status, and then feeds the sample callback and
 * the statistics text. The metrics belong to the ticking thread. The streaming metric is also read
 * from other threads, so its pointer is exchanged under a mutex, and finished texts are handed
 * over whole.
 */
#include "pipeline/cCaptureAndStreamingPipeline.h"

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "capture/cCaptureAppSources.h"
#include "capture/cCaptureVideoSources.h"
#include "core/ElementNames.h"
#include "core/QorTextUtils.h"
#include "metrics/QorStatsFormat.h"

namespace korr::qor {

// Shuts down while the metrics and texts declared in this class still exist, since a tick uses
// them.
cCaptureAndStreamingPipeline::~cCaptureAndStreamingPipeline() { shutdown(); }

// An output with queues turns metrics on; an output without them does not turn them off again.
bool cCaptureAndStreamingPipeline::setStreaming(std::shared_ptr<cStreamingCfg> output) {
  cCaptureAndStreamingPipelineBase::setStreaming(output);
  if (output && !output->hasNoQueues()) metricsEnabled = true;
  return true;
}

// The lock covers only the copying of the pointer. The copy keeps the metric alive for its reader
// even if a rebuild replaces it meanwhile.
std::shared_ptr<cMetricStreamingBase> cCaptureAndStreamingPipeline::publishedStreamingMetric() const {
  std::lock_guard lock(streamingMetricMutex);
  return streamingMetric;
}

bool cCaptureAndStreamingPipeline::buildPipeline() {
  // The old metric is withdrawn before the rebuild, so that nobody reads the previous output's
  // counts as those of the new one. Binding waits until the base class has built the elements.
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

// The name is set before the lookup, so a metric whose element is not found can still be told
// apart in the log.
void cCaptureAndStreamingPipeline::bindMetric(cMetric& metric, const std::string& elementName) {
  metric.setName(elementName);
  auto pipeline = getElementRef();
  if (!pipeline) return;
  // The lookup returns a reference that is released here; the metric takes one of its own.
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
  // At most one of the three source metrics is set after this, and the tick and the reports choose
  // their source line by which one it is.
  videoDeviceSrcMetric.reset();
  videoAppSrcMetric.reset();
  videoSrcMetric.reset();
  if (std::dynamic_pointer_cast<cCaptureVideoDeviceSrc>(videoCapture)) {
    videoDeviceSrcMetric = std::make_shared<cMetricVideoDeviceSrc>();
    bindMetric(*videoDeviceSrcMetric, names::videoCaptureElement);
  } else if (auto app = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture)) {
    videoAppSrcMetric = std::make_shared<cMetricAppSrc>();
    // An application source is found by the name it gives itself, the other kinds by the fixed
    // capture name.
    bindMetric(*videoAppSrcMetric, app->getElementName());
  } else {
    videoSrcMetric = std::make_shared<cMetricVideoSrc>();
    bindMetric(*videoSrcMetric, names::videoCaptureElement);
  }
  return true;
}

// Only an application source gets a source metric here; for other audio sources the reports have
// no capture line.
bool cCaptureAndStreamingPipeline::attachAudioMetrics() {
  if (!audioEnabled) return false;
  bindMetric(audioCaptureQueueMetric, names::audioCaptureQueueOut);
  bindMetric(audioEncodingQueueMetric, names::audioEncodingQueueOut);
  bindMetric(audioRateMetric, names::audioRateElement);
  bindMetric(audioCaptureOutMetric, names::audioCaptureIdentity);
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
    // The metric is bound while only this function knows it and published afterwards, so a reader
    // never meets one that is half set up.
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

StreamingStatus cCaptureAndStreamingPipeline::getStreamingStatus() {
  // Read once, so that all the tests judge the same state. While the pipeline runs, the verdict of
  // the last tick stands; an error or a stop shows at once instead of waiting for the next tick.
  const PipelineStatus current = status;
  if (current == PipelineStatus::Running) return streamingStatus;
  if (current == PipelineStatus::Error) streamingStatus = StreamingStatus::Error;
  else if (current == PipelineStatus::NotStarted) streamingStatus = StreamingStatus::NotStarted;
  return streamingStatus;
}

// False comes with 0 and means there is no metric to ask. True can still come with -1, which says
// that nothing has been measured yet.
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

// Returns nanoseconds, or -1 when there is no pipeline, no such element or no answer to the query.
int64_t cCaptureAndStreamingPipeline::queryPosition(const char* elementName) {
  auto pipeline = getElementRef();
  if (!pipeline) return -1;
  auto element = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), elementName));
  gint64 position = -1;
  if (!element || !gst_element_query_position(element.get(), GST_FORMAT_TIME, &position)) return -1;
  return position;
}

// The order matters: the metrics are read first, then the positions, then the alerts are derived
// from both, and the status is judged from the alerts last.
void cCaptureAndStreamingPipeline::updateStatistics() {
  // One reference serves the whole tick, so the byte count and the alert below come from the same
  // metric.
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
    // Bytes are passed on only after a successful reading, because a failed one leaves the old
    // total in place.
    if (streamingNow && streamingNow->update()) noteDeliveredBytes(streamingNow->getTotalBytes());
  }

  avDrift = 0;
  // Cleared each tick, so an element that stops answering shows -1 and not an old position. The
  // pipeline's own position is not cleared and keeps its last known value.
  videoCapturePosition = videoEncodingPosition = videoEncodingQueuePosition = -1;
  audioCapturePosition = audioEncodingPosition = audioEncodingQueuePosition = -1;
  if (auto pipeline = getElementRef()) {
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
  // Both positions must be known and past zero; otherwise the -1 of a missing answer would look
  // like a drift.
  if (videoEnabled && audioEnabled && audioEncodingQueuePosition > 0 && videoEncodingQueuePosition > 0) {
    // Positive when audio is ahead. Audio at 5.3 s and video at 5.0 s give 300000000 ns, which is
    // over the limit of 200 ms; exactly 200 ms is still in sync.
    avDrift = audioEncodingQueuePosition - videoEncodingQueuePosition;
    avOutOfSync = std::llabs(avDrift) > 200000000LL;
  }
  // Gates every alert taken from the metrics; the drift above needs none. The frame rate has a
  // margin of 3: with a target of 30, a measured 27 passes and 26.9 raises the alert.
  const bool measured = metricsEnabled;
  // Only what was measured raises an alert: metrics turned on after the
  // build are bound to nothing and read 0, and a queue without a limit has
  // no maximum to reach.
  framerateUnderrun = measured && videoEncoding && videoEncodingOutMetric.isBound() &&
                      videoEncodingOutMetric.getBufferRate() < videoEncoding->getFramerate() - 3;
  // This queue sits between capture and encoder, so it fills up when the encoder takes frames more
  // slowly than they come.
  videoEncoderTooSlow = measured && videoCaptureQueueMetric.isFull();
  // These queues sit behind the encoders. With audio enabled both must be full, since one full
  // queue alone does not show that the output they share is holding things up.
  networkTooSlow =
      measured && videoEncodingQueueMetric.isFull() && (!audioEnabled || audioEncodingQueueMetric.isFull());
  // Either video queue is enough, so this alert accompanies each of the two above whenever they
  // are raised.
  queueOverflow = measured && (videoCaptureQueueMetric.isFull() || videoEncodingQueueMetric.isFull());
  // Queues that flow say nothing of a peer that takes nothing: what the
  // output's transport sent does (0 once measured; -1 is not measured yet).
  nothingSent = measured && streamingNow && streamingNow->getBitrateKbps() == 0;

  // The pipeline's own state outranks the alerts: they are computed in any state but decide
  // between Good and Bad only while it runs.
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
    // Several causes can apply at once, and the line names each of them.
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

// The statistics are updated first, so the sample and the text describe this same tick.
bool cCaptureAndStreamingPipeline::tick() {
  updateStatistics();
  if (metricsEnabled && sampleCallback) {
    cCaptureAndStreamingSampleStats sample;
    const auto elapsed = videoCaptureOutMetric.getElapsedSinceStart();
    sample.setTimeAndSource(elapsed, elapsed);
    sample.setCaptureFps(videoCaptureOutMetric.getBufferRate());
    sample.setEncodeFps(videoEncodingOutMetric.getBufferRate());
    // Bytes per second become kilobits per second: 500000 gives 4000.
    sample.setEncodeKbps(videoEncodingOutMetric.getByteRate() * 8 / 1000);
    // Without a metric the field keeps its default; before the first reading it receives -1.
    if (auto metric = publishedStreamingMetric())
      sample.setStreamingKbps(static_cast<double>(metric->getBitrateKbps()));
    sampleCallback(sample);
  }
  if (printStatsEnabled) {
    publishStats();
    printStats();
  }
  return true;
}

// Only stores the text. When the builder returns early, the text of an earlier tick stays and is
// what printStats shows again.
void cCaptureAndStreamingPipeline::publishStats() {
  if (jsonStats) buildStatisticsJson();
  else buildStatisticsText();
}

std::string cCaptureAndStreamingPipeline::getStatsText() { return statsText.get(); }

void cCaptureAndStreamingPipeline::printStats() {
  std::cout << statsText.get() << "\n";
  std::cout.flush();
}

// --- statistics texts: a compact JSON document and a tab-aligned block for people ---

namespace {

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Single-precision values go out as the double they widen to (5.07 is
// written 5.070000171661377), which is what readers of this document expect.
double single(float value) { return static_cast<double>(value); }

// A position of -1 becomes the largest uint64_t in the cast, which is the value of
// GST_CLOCK_TIME_NONE.
float minuteSeconds(int64_t position) { return formatSecondsInMinute(static_cast<uint64_t>(position)); }

std::string clock(int64_t position) { return formatClockTime(static_cast<uint64_t>(position)); }

// The prefix starts each key, so "encoderQueue" gives encoderQueueBufferLevel and so on. Callers
// name a queue by who drains it: the capture queue is the encoder's, the encoding queue the
// streamer's.
void queueFields(nlohmann::json& out, const char* prefix, const cMetricQueue& queue) {
  const std::string p = prefix;
  out[p + "BufferLevel"] = queue.getCurrentLevelBuffers();
  out[p + "BufferMax"] = queue.getMaxSizeBuffers();
  out[p + "TimeLevel"] = queue.currentLevelTimeMs;
  out[p + "TimeMax"] = queue.maxSizeTimeMs;
}

// Kilobytes of 1000 bytes, rounded down: 2500999 bytes give 2500.
int32_t totalKiloBytes(const cMetricStreamingBase& metric) {
  return static_cast<int32_t>(metric.getTotalBytes() / 1000);
}

}  // namespace

void cCaptureAndStreamingPipeline::buildStatisticsJson() {
  // Leaves the last document in place. Before the pipeline has started there is nothing to report,
  // so that state is skipped too.
  if (!metricsEnabled || !statsConfiguration.anyOn() || streamingStatus == StreamingStatus::NotStarted) return;
  nlohmann::json stats;
  stats["time"] = formatIsoLocalTime(static_cast<int64_t>(std::time(nullptr)));
  stats["pipeline"]["status"] = getStatusText();
  stats["pipeline"]["runningTime"] = single(minuteSeconds(pipelinePosition));
  stats["alerts"]["videoEncoderIsTooSlow"] = yesNo(videoEncoderTooSlow);
  stats["alerts"]["framerateUnderrun"] = yesNo(framerateUnderrun);
  stats["alerts"]["audioVideoOutOfSync"] = yesNo(avOutOfSync);
  stats["alerts"]["networkIsTooSlow"] = yesNo(networkTooSlow);

  if (videoEnabled) {
    auto& video = stats["video"];
    video["captureTime"] = single(minuteSeconds(videoCapturePosition));
    video["encodingTime"] = single(minuteSeconds(videoEncodingPosition));
    video["outputQueueTime"] = single(minuteSeconds(videoEncodingQueuePosition));
    const bool videorate = videoEncoding && videoEncoding->isVideorateEnabled();
    // A device reports its own rate. For other sources the rate measured after capture is used,
    // but only with videorate on; without it the field stays 0.
    float captureFramerate = 0.0f;
    if (videoDeviceSrcMetric) captureFramerate = videoDeviceSrcMetric->getFramerate();
    else if (videorate) captureFramerate = static_cast<float>(videoCaptureOutMetric.getBufferRate());
    video["captureFramerate"] = single(captureFramerate);
    video["encodingFramerate"] = videoEncodingOutMetric.getBufferRate();
    queueFields(video, "encoderQueue", videoCaptureQueueMetric);
    queueFields(video, "streamerQueue", videoEncodingQueueMetric);
    if (videorate) {
      video["nbCapturedFrames"] = videoRateMetric.in;
      video["nbDuplicatedFrames"] = videoRateMetric.duplicate;
      video["nbDroppedFrames"] = videoRateMetric.drop;
      // What videorate let through, after its drops and duplicates, whereas nbCapturedFrames is
      // what went into it.
      video["nbInputFrames"] = videoRateMetric.out;
    }
  }
  if (audioEnabled) {
    auto& audio = stats["audio"];
    audio["captureTime"] = single(minuteSeconds(audioCapturePosition));
    audio["encodingTime"] = single(minuteSeconds(audioEncodingPosition));
    audio["outputQueueTime"] = single(minuteSeconds(audioEncodingQueuePosition));
    queueFields(audio, "encoderQueue", audioCaptureQueueMetric);
    queueFields(audio, "streamerQueue", audioEncodingQueueMetric);
    if (audioEncoding && audioEncoding->isAudiorateEnabled()) {
      audio["nbCapturedSamples"] = audioRateMetric.in;
      audio["nbDroppedSamples"] = audioRateMetric.drop;
      audio["nbSamples"] = audioRateMetric.out;
    }
  }
  // The stream section has a switch of its own here; the video and audio sections appear whenever
  // their medium is enabled.
  if (auto metric = publishedStreamingMetric(); metric && statsConfiguration.showStreaming) {
    auto& stream = stats["stream"];
    stream["outputBitrateKbps"] = metric->getBitrateKbps();
    stream["totalkBytesOut"] = totalKiloBytes(*metric);
    // Written without its sign, so a reader learns how far apart the streams are but not which one
    // is ahead.
    if (videoEnabled && audioEnabled) stream["audioVideoDrift"] = single(minuteSeconds(std::llabs(avDrift)));
  }
  nlohmann::json document;
  document["stats"] = std::move(stats);
  // Stored in one step when complete, so another thread sees either the old document or the new
  // one.
  statsText.set(document.dump());
}

// Unlike the JSON form, this one is also written before the pipeline has started.
void cCaptureAndStreamingPipeline::buildStatisticsText() {
  if (!metricsEnabled || !statsConfiguration.anyOn()) return;
  std::ostringstream out;
  out << "\t=================================== Statistics ===================================\n";
  if (statsConfiguration.showStatus)
    out << "\tStatus:\t\t        pipeline       [" << getStatusText() << "], streaming [" << getStreamingStatusText()
        << "], AV Drift [" << yesNo(avOutOfSync) << "], framerate underrun [" << yesNo(framerateUnderrun)
        << "], video encoder too slow [" << yesNo(videoEncoderTooSlow) << "]\n";
  if (statsConfiguration.showRunningTime) {
    out << "\trunning time:\t\tpipeline       [" << clock(pipelinePosition) << "]";
    if (videoEnabled)
      out << "\n\t\t\t\tvideo: capture [" << clock(videoCapturePosition) << "], encoding ["
          << clock(videoEncodingPosition) << "], output queue [" << clock(videoEncodingQueuePosition) << "]";
    if (audioEnabled)
      out << "\n\t\t\t\taudio: capture [" << clock(audioCapturePosition) << "], encoding ["
          << clock(audioEncodingPosition) << "], output queue [" << clock(audioEncodingQueuePosition) << "]";
    // The same condition as for the alert; when it does not hold, avDrift is just its reset value
    // of 0 and says nothing.
    if (videoEnabled && audioEnabled && videoEncodingQueuePosition > 0 && audioEncodingQueuePosition > 0) {
      // The clock text takes an unsigned value, so the size is formatted here and the sign is
      // written separately: a drift of -50 ms shows as "A-" and 50 ms, audio being behind.
      const std::string drift = clock(std::llabs(avDrift));
      out << "\n\t\t\t\tA/V Drift:     [A" << (avDrift < 0 ? "-" : "+") << drift << "]";
      if (avOutOfSync) QOR_PIPELINE_LOG() << "Audio and Video streams are out of sync. current drift = " << drift;
    }
    out << "\n";
  }
  out << buildStatisticsSections();
  statsText.set(out.str());
}

// Each line depends on its switch and on whether its medium is enabled; the video encoding line
// needs only video.
std::string cCaptureAndStreamingPipeline::buildStatisticsSections() {
  std::ostringstream out;
  const bool videorate = videoEncoding && videoEncoding->isVideorateEnabled();
  const bool audiorate = audioEncoding && audioEncoding->isAudiorateEnabled();
  if (videoEnabled && statsConfiguration.showVideoCapture) {
    if (videoDeviceSrcMetric) out << "\tVideo capture:\t\tfps [" << videoDeviceSrcMetric->getFramerate() << "]\n";
    else if (videoAppSrcMetric)
      out << "\tVideo capture:\t\tnum-buffers [" << videoAppSrcMetric->currentLevelBuffers << "], nb-bytes ["
          << videoAppSrcMetric->currentLevelBytes << "]\n";
    else if (videorate) out << "\tVideo capture:\t\tfps: [" << videoCaptureOutMetric.getBufferRate() << "]\n";
  }
  if (audioEnabled && statsConfiguration.showAudioCapture && audioAppSrcMetric)
    out << "\tAudio capture:\t\tnum-buffers [" << audioAppSrcMetric->currentLevelBuffers << "], nb-bytes ["
        << audioAppSrcMetric->currentLevelBytes << "]\n";
  if (videoEnabled) out << "\tVideo encoding:\t\tfps: [" << videoEncodingOutMetric.getBufferRate() << "]\n";
  if (statsConfiguration.showQueues) {
    if (videoEnabled)
      out << "\tQueues:\t\t\tvideo-capture-out [" << videoCaptureQueueMetric.getCurrentLevelBuffers() << "/"
          << videoCaptureQueueMetric.getMaxSizeBuffers() << "] buffers, video-encoding-out ["
          << videoEncodingQueueMetric.getCurrentLevelBuffers() << "/" << videoEncodingQueueMetric.getMaxSizeBuffers()
          << "] buffers";
    // The audio part begins with a line break because the video part leaves its line open; the
    // break after both closes whichever came last.
    if (audioEnabled)
      out << "\n\t\t\t\taudio-capture-out [" << audioCaptureQueueMetric.getCurrentLevelBuffers() << "/"
          << audioCaptureQueueMetric.getMaxSizeBuffers() << "] buffers, audio-encoding-out ["
          << audioEncodingQueueMetric.getCurrentLevelBuffers() << "/" << audioEncodingQueueMetric.getMaxSizeBuffers()
          << "] buffers";
    out << "\n";
  }
  if (statsConfiguration.showRates) {
    out << "\tRate:";
    if (videoEnabled && videorate)
      out << " \t\t\tvideo: In: [" << videoRateMetric.in << "], out [" << videoRateMetric.out << "], dropped = ["
          << videoRateMetric.drop << "], duplicated = [" << videoRateMetric.duplicate << "]";
    if (audioEnabled && audiorate)
      out << "\n\t\t\t\taudio: In [" << audioRateMetric.in << "], out [" << audioRateMetric.out << "], dropped = ["
          << audioRateMetric.drop << "]";
    out << "\n";
  }
  // One copy of the pointer serves both the general line and the SRT lines, so they describe the
  // same output even if it is replaced meanwhile.
  auto metric = publishedStreamingMetric();
  if (statsConfiguration.showStreaming && metric) {
    out << "\tStreaming:\t\ttotal-kBytes-out [" << totalKiloBytes(*metric) << "], bitrate [" << metric->getBitrateKbps()
        << "] kbps\n";
    // Only an SRT output has these figures. The number after each plus sign is the delta kept
    // beside the running total.
    if (auto srt = std::dynamic_pointer_cast<cMetricStreamingSrt>(metric)) {
      out << "\tSRT:\t\t\tRTT: [" << srt->rttMs << "] ms, negotiated-latency [" << srt->negotiatedLatencyMs
          << "] ms, estimated-bandwidth [" << srt->bandwidthMbps << "] mbps, sending-bitrate [" << srt->sendRateMbps
          << "] mbps\n"
          << "\t\t\t\tpackets: sent [" << srt->packetsSent << " (+" << srt->packetsSentDelta << ")], dropped ["
          << srt->packetsSentDropped << " (+" << srt->packetsSentDroppedDelta << ")], lost [" << srt->packetsSentLost
          << " (+" << srt->packetsSentLostDelta << ")], resent [" << srt->packetsRetransmitted << " (+"
          << srt->packetsRetransmittedDelta << ")]\n";
    }
  }
  return out.str();
}

}  // namespace korr::qor
