// The statistics texts of a measuring pipeline: a compact JSON document and a
// tab-aligned block for people.
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/QorTextUtils.h"
#include "core/cCaptureAndStreamingPipeline.h"
#include "metrics/QorStatsFormat.h"

namespace korr::qor {

namespace {

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Single-precision values go out as the double they widen to (5.07 is
// written 5.070000171661377), which is what readers of this document expect.
double single(float value) { return static_cast<double>(value); }

// Positions are signed but the formatter takes an unsigned count, so -1 converts to the all-ones
// "no time" value and comes back as 0.
float minuteSeconds(int64_t position) { return formatSecondsInMinute(static_cast<uint64_t>(position)); }

// The same conversion makes a position of -1 print as 99:99:99.99.
std::string clock(int64_t position) { return formatClockTime(static_cast<uint64_t>(position)); }

// Joins the prefix to four fixed endings, so "encoderQueue" yields "encoderQueueBufferLevel" and
// so on. Both times are in milliseconds.
void queueFields(nlohmann::json& out, const char* prefix, const cMetricQueue& queue) {
  const std::string p = prefix;
  out[p + "BufferLevel"] = queue.getCurrentLevelBuffers();
  out[p + "BufferMax"] = queue.getMaxSizeBuffers();
  out[p + "TimeLevel"] = queue.currentLevelTimeMs;
  out[p + "TimeMax"] = queue.maxSizeTimeMs;
}

// A kilobyte is 1000 bytes here, not 1024, and the remainder is dropped: 1234567 bytes gives 1234.
int32_t totalKiloBytes(const cMetricStreamingBase& metric) {
  return static_cast<int32_t>(metric.getTotalBytes() / 1000);
}

}  // namespace

// Assembles the document from values the metrics already hold, without triggering a measurement,
// and replaces the stored text only at the end. An early return therefore leaves the previous text
// in place. Apart from showStreaming, the section switches do not filter fields here; they only
// count through anyOn().
void cCaptureAndStreamingPipeline::buildStatisticsJson() {
  if (!metricsEnabled || !statsConfiguration.anyOn() || streamingStatus == StreamingStatus::NotStarted) return;
  nlohmann::json stats;
  stats["time"] = formatIsoLocalTime(static_cast<int64_t>(std::time(nullptr)));
  stats["pipeline"]["status"] = getStatusText();
  // This is the position within the current minute, not the total, so it starts again from 0 every
  // 60 seconds: 125.3 s is reported as 5.3.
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
    // A device source's own framerate wins. Without one, the buffer rate measured at the capture
    // output is used, but only while videorate is enabled. Otherwise the field is still written,
    // as 0.
    float captureFramerate = 0.0f;
    if (videoDeviceSrcMetric) captureFramerate = videoDeviceSrcMetric->getFramerate();
    else if (videorate) captureFramerate = static_cast<float>(videoCaptureOutMetric.getBufferRate());
    video["captureFramerate"] = single(captureFramerate);
    video["encodingFramerate"] = videoEncodingOutMetric.getBufferRate();
    // The queues are named after the stage they feed: the capture queue sits before the encoder,
    // the encoding queue before the streamer.
    queueFields(video, "encoderQueue", videoCaptureQueueMetric);
    queueFields(video, "streamerQueue", videoEncodingQueueMetric);
    // "Captured" is what entered the rate element and "input" is what left it, so the two differ
    // by the frames it dropped or duplicated.
    if (videorate) {
      video["nbCapturedFrames"] = videoRateMetric.in;
      video["nbDuplicatedFrames"] = videoRateMetric.duplicate;
      video["nbDroppedFrames"] = videoRateMetric.drop;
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
  // The local pointer keeps one metric alive for the whole block, so the null test and the reads
  // below concern the same object.
  if (auto metric = publishedStreamingMetric(); metric && statsConfiguration.showStreaming) {
    auto& stream = stats["stream"];
    stream["outputBitrateKbps"] = metric->getBitrateKbps();
    stream["totalkBytesOut"] = totalKiloBytes(*metric);
    // Taking the magnitude first matters, because a negative drift cast to unsigned would become a
    // huge time. A drift of -250 ms is written as 0.25, so the direction is not in this document.
    if (videoEnabled && audioEnabled) stream["audioVideoDrift"] = single(minuteSeconds(std::llabs(avDrift)));
  }
  nlohmann::json document;
  document["stats"] = std::move(stats);
  statsText.set(document.dump());
}

// The readable counterpart of buildStatisticsJson(). It writes to the same statsText, so whichever
// ran last is what remains there. Unlike the JSON builder, it does not test streamingStatus and
// also produces text before streaming has started.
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
    // Drift is shown only once both encoding queues have a position above 0; this also excludes a
    // position of -1.
    if (videoEnabled && audioEnabled && videoEncodingQueuePosition > 0 && audioEncodingQueuePosition > 0) {
      const std::string drift = clock(std::llabs(avDrift));
      // The sign is printed separately because the clock text holds only the magnitude: -1.5 s
      // reads [A-0:00:01.50].
      out << "\n\t\t\t\tA/V Drift:     [A" << (avDrift < 0 ? "-" : "+") << drift << "]";
      // The log entry depends on the running time section being shown, and repeats on every call
      // while the flag stays set.
      if (avOutOfSync) QOR_PIPELINE_LOG() << "Audio and Video streams are out of sync. current drift = " << drift;
    }
    out << "\n";
  }
  out << buildStatisticsSections();
  statsText.set(out.str());
}

// Returns the sections below the running time as one string and leaves statsText to the caller.
// Each section has its own conditions, so a disabled one leaves no gap.
std::string cCaptureAndStreamingPipeline::buildStatisticsSections() {
  std::ostringstream out;
  const bool videorate = videoEncoding && videoEncoding->isVideorateEnabled();
  const bool audiorate = audioEncoding && audioEncoding->isAudiorateEnabled();
  if (videoEnabled && statsConfiguration.showVideoCapture) {
    // The first available source decides the line: device framerate, then the application source's
    // fill level, then the rate measured at the capture output. With none of them the line is
    // omitted, where the JSON document would write 0.
    if (videoDeviceSrcMetric) out << "\tVideo capture:\t\tfps [" << videoDeviceSrcMetric->getFramerate() << "]\n";
    else if (videoAppSrcMetric)
      out << "\tVideo capture:\t\tnum-buffers [" << videoAppSrcMetric->currentLevelBuffers << "], nb-bytes ["
          << videoAppSrcMetric->currentLevelBytes << "]\n";
    else if (videorate) out << "\tVideo capture:\t\tfps: [" << videoCaptureOutMetric.getBufferRate() << "]\n";
  }
  if (audioEnabled && statsConfiguration.showAudioCapture && audioAppSrcMetric)
    out << "\tAudio capture:\t\tnum-buffers [" << audioAppSrcMetric->currentLevelBuffers << "], nb-bytes ["
        << audioAppSrcMetric->currentLevelBytes << "]\n";
  // This line has no switch of its own; enabled video is enough.
  if (videoEnabled) out << "\tVideo encoding:\t\tfps: [" << videoEncodingOutMetric.getBufferRate() << "]\n";
  if (statsConfiguration.showQueues) {
    if (videoEnabled)
      out << "\tQueues:\t\t\tvideo-capture-out [" << videoCaptureQueueMetric.getCurrentLevelBuffers() << "/"
          << videoCaptureQueueMetric.getMaxSizeBuffers() << "] buffers, video-encoding-out ["
          << videoEncodingQueueMetric.getCurrentLevelBuffers() << "/" << videoEncodingQueueMetric.getMaxSizeBuffers()
          << "] buffers";
    if (audioEnabled)
      out << "\n\t\t\t\taudio-capture-out [" << audioCaptureQueueMetric.getCurrentLevelBuffers() << "/"
          << audioCaptureQueueMetric.getMaxSizeBuffers() << "] buffers, audio-encoding-out ["
          << audioEncodingQueueMetric.getCurrentLevelBuffers() << "/" << audioEncodingQueueMetric.getMaxSizeBuffers()
          << "] buffers";
    out << "\n";
  }
  // The label appears whenever the switch is on, while the counters also need the matching rate
  // element to be enabled.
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
  auto metric = publishedStreamingMetric();
  if (statsConfiguration.showStreaming && metric) {
    out << "\tStreaming:\t\ttotal-kBytes-out [" << totalKiloBytes(*metric) << "], bitrate [" << metric->getBitrateKbps()
        << "] kbps\n";
    // The cast gives null for other streaming kinds, which then end with the common line above.
    // The (+n) figures are differences between the metric's last two measurements, not between two
    // texts: 1200 packets sent, then 1250, prints 1250 (+50).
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
