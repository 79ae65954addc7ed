// The pushing threads that feed the appsrc elements of automatic
// application sources at the media's pace.
#include "pipeline/cAutoAppCaptureAndStreamingPipeline.h"

#include <chrono>
#include <system_error>

namespace korr::qor {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Clearing the flag lets the loop end at its next check, and the join waits for that. A thread
// whose loop has already ended is still joinable and is collected here; one that was never started
// is skipped.
void cAutoAppCaptureAndStreamingPipeline::haltPushing(std::atomic<bool>& pushing, std::thread& thread) {
  pushing = false;
  if (thread.joinable()) {
    // A thread that joined itself would wait for ever, so this case throws instead.
    if (thread.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    thread.join();
  }
  thread = std::thread();
}

cAutoAppCaptureAndStreamingPipeline::~cAutoAppCaptureAndStreamingPipeline() {
  // The bus thread first, then the pushing threads: they touch members that
  // are about to go.
  shutdown();
  // Both flags are cleared before the first join, so the two loops wind down together instead of
  // one after the other.
  videoPushing = false;
  audioPushing = false;
  haltPushing(videoPushing, videoPushThread);
  haltPushing(audioPushing, audioPushThread);
}

void cAutoAppCaptureAndStreamingPipeline::logPush(const std::string& text) const {
  QOR_LOG() << "[" << getElementName() << "] " << text;
}

void cAutoAppCaptureAndStreamingPipeline::logSignal(const std::string& text) const {
  QOR_LOG() << "[" << getName() << "] " << text;
}

// The signals can repeat while nothing changes; only a real change is logged and stored.
void cAutoAppCaptureAndStreamingPipeline::switchCapture(std::atomic<bool>& captureEnabled, bool enabled,
                                                        const char* medium) {
  if (captureEnabled == enabled) return;
  logSignal(std::string(enabled ? "Enable " : "Disabled ") + medium + " capture");
  captureEnabled = enabled;
}

// Called on the thread that emits the signal, so it does no more than flip an atomic flag that the
// pushing thread polls. The self pointer is the one registered in buildPipeline.
void cAutoAppCaptureAndStreamingPipeline::onVideoNeedData(GstElement*, guint, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  pipeline->switchCapture(pipeline->videoCaptureEnabled, true, "Video");
}

void cAutoAppCaptureAndStreamingPipeline::onVideoEnoughData(GstElement*, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  pipeline->switchCapture(pipeline->videoCaptureEnabled, false, "Video");
}

void cAutoAppCaptureAndStreamingPipeline::onAudioNeedData(GstElement*, guint, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  pipeline->switchCapture(pipeline->audioCaptureEnabled, true, "Audio");
}

void cAutoAppCaptureAndStreamingPipeline::onAudioEnoughData(GstElement*, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  pipeline->switchCapture(pipeline->audioCaptureEnabled, false, "Audio");
}

// The callbacks go into the sources before the base class builds, because that build connects
// whatever callbacks it finds. Setting the plain app source flag is what makes it configure the
// appsrc at all.
bool cAutoAppCaptureAndStreamingPipeline::buildPipeline() {
  if (videoAutoAppSource) {
    videoAppSource = true;
    if (auto callbacks = std::dynamic_pointer_cast<cCaptureAppCallback>(videoCapture)) {
      callbacks->setNeedDataCallback(&onVideoNeedData, this);
      callbacks->setEnoughDataCallback(&onVideoEnoughData, this);
    }
  }
  if (audioAutoAppSource) {
    audioAppSource = true;
    if (auto callbacks = std::dynamic_pointer_cast<cCaptureAppCallback>(audioCapture)) {
      callbacks->setNeedDataCallback(&onAudioNeedData, this);
      callbacks->setEnoughDataCallback(&onAudioEnoughData, this);
    }
  }
  return cAppCaptureAndStreamingPipeline::buildPipeline();
}

// Pushing starts only after the pipeline has started; a non-zero result is passed on with no
// thread running.
int32_t cAutoAppCaptureAndStreamingPipeline::startPipeline(bool synchronous) {
  if (int32_t result = cCaptureAndStreamingPipelineBase::startPipeline(synchronous); result != 0) return result;
  if (videoAutoAppSource) startVideoPushing();
  if (audioAutoAppSource) startAudioPushing();
  return 0;
}

bool cAutoAppCaptureAndStreamingPipeline::stopPipeline() {
  cCaptureAndStreamingPipelineBase::stopPipeline();
  if (videoAutoAppSource) stopVideoPushing();
  if (audioAutoAppSource) stopAudioPushing();
  return true;
}

// No thread may push while the pipeline restarts, so both are joined first and started again
// afterwards. The audio end flag is cleared in between, when no thread can set it again. Each call
// stands to the left of its &&, so it runs even after an earlier step has failed.
bool cAutoAppCaptureAndStreamingPipeline::replay() {
  bool ok = true;
  if (videoAutoAppSource) ok = stopVideoPushing() && ok;
  if (audioAutoAppSource) ok = stopAudioPushing() && ok;
  ok = cPipeline::replay() && ok;
  audioSourceEnded = false;
  if (videoAutoAppSource) ok = startVideoPushing() && ok;
  if (audioAutoAppSource) ok = startAudioPushing() && ok;
  return ok;
}

bool cAutoAppCaptureAndStreamingPipeline::startPushing(std::atomic<bool>& pushing, std::thread& thread, bool automatic,
                                                       const char* medium,
                                                       void (cAutoAppCaptureAndStreamingPipeline::*body)()) {
  if (pushing || !automatic) return false;
  logPush(std::string("Start ") + medium + " pushing thread (auto)");
  // Assigning to a std::thread that is still joinable ends the program, so a finished thread is
  // collected first.
  if (thread.joinable()) thread.join();
  // Set before the thread exists: the loop tests the flag first and would otherwise end at once.
  pushing = true;
  thread = std::thread(body, this);
  return true;
}

// A loop that ended by itself leaves its flag set, so it still counts as running here and gets
// joined. False means there was nothing to stop.
bool cAutoAppCaptureAndStreamingPipeline::stopPushing(std::atomic<bool>& pushing, std::thread& thread, bool automatic,
                                                      const char* medium) {
  if (!pushing || !automatic) return false;
  logPush(std::string("Stop ") + medium + " pushing thread (auto)");
  haltPushing(pushing, thread);
  return true;
}

bool cAutoAppCaptureAndStreamingPipeline::startVideoPushing() {
  return startPushing(videoPushing, videoPushThread, videoAutoAppSource, "video",
                      &cAutoAppCaptureAndStreamingPipeline::pushVideoData);
}

bool cAutoAppCaptureAndStreamingPipeline::startAudioPushing() {
  return startPushing(audioPushing, audioPushThread, audioAutoAppSource, "audio",
                      &cAutoAppCaptureAndStreamingPipeline::pushAudioData);
}

bool cAutoAppCaptureAndStreamingPipeline::stopVideoPushing() {
  return stopPushing(videoPushing, videoPushThread, videoAutoAppSource, "video");
}

bool cAutoAppCaptureAndStreamingPipeline::stopAudioPushing() {
  return stopPushing(audioPushing, audioPushThread, audioAutoAppSource, "audio");
}

namespace {

// "push-buffer" takes a reference of its own; ours stays with the caller.
GstFlowReturn pushBuffer(GstElement* appsrc, GstBuffer* buffer) {
  // Without an appsrc nothing is emitted, and the caller sees this error value.
  GstFlowReturn flow = GST_FLOW_ERROR;
  if (appsrc) g_signal_emit_by_name(appsrc, "push-buffer", buffer, &flow);
  return flow;
}

}  // namespace

void cAutoAppCaptureAndStreamingPipeline::pushVideoData() {
  auto nextPush = Clock::now();
  // Holds the source for the whole life of the thread, even if the pipeline is given another one
  // meanwhile.
  std::shared_ptr<cCaptureSrc> held = videoCapture;
  auto* video = dynamic_cast<cCaptureVideoAppSrc*>(held.get());
  auto* feed = dynamic_cast<cCaptureAutoAppSrc*>(held.get());
  if (!video || !feed) return;
  const uint64_t numerator = static_cast<uint64_t>(video->getFramerateNumerator());
  const uint64_t denominator = static_cast<uint64_t>(video->getFramerateDenominator());
  // One frame in nanoseconds, rounded down: 30/1 gives 33333333, 30000/1001 gives 33366666.
  const GstClockTime frameDuration = gst_util_uint64_scale(denominator, GST_SECOND, numerator);
  uint64_t frames = 0;
  while (videoPushing) {
    // Short sleeps instead of one long one let a cleared flag be noticed soon, even at low frame
    // rates.
    if (Clock::now() < nextPush) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    // The deadline stays where it was, so once data is wanted again the missed frames are pushed
    // without waiting until the schedule is caught up.
    if (!videoCaptureEnabled) {
      logPush("pipeline is not ready to capture video frame");
      // Wait for need-data instead of spinning on the flag.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The end is reported on the bus as an error of the capture element; classifyPipelineError
    // turns that name with this text into VideoCaptureError. The thread then ends.
    if (sourceEnded) {
      if (videoAppSrcElement) {
        auto error = gst::adopt(
            g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Couldn't retrieve video data."));
        gst_element_post_message(videoAppSrcElement.get(),
                                 gst_message_new_error(GST_OBJECT(videoAppSrcElement.get()), error.get(), nullptr));
      }
      break;
    }
    auto buffer = gst::adopt(feed->getNextBuffer());
    if (!buffer) {
      sourceEnded = true;
      continue;
    }
    // The buffer in hand is still pushed; the end takes effect on the next pass.
    if (feed->hasEnded()) sourceEnded = true;
    // Computed from the frame count, so rounding does not add up: at 30 fps frame 30 lands on
    // exactly 1000000000 ns, where thirty rounded durations would give 999999990.
    GST_BUFFER_PTS(buffer.get()) = gst_util_uint64_scale(frames * denominator, GST_SECOND, numerator);
    GST_BUFFER_DURATION(buffer.get()) = frameDuration;
    pushBuffer(videoAppSrcElement.get(), buffer.get());
    ++frames;
    nextPush += std::chrono::nanoseconds(frameDuration);
  }
}

// The same scheme as for video, but the end of the audio posts no error and does not leave the
// loop, which runs until its flag is cleared.
void cAutoAppCaptureAndStreamingPipeline::pushAudioData() {
  const auto start = Clock::now();
  auto nextPush = start;
  std::shared_ptr<cCaptureSrc> held = audioCapture;
  auto* audio = dynamic_cast<cCaptureAudioSrc*>(held.get());
  auto* feed = dynamic_cast<cCaptureAutoAppSrc*>(held.get());
  if (!audio || !feed) return;
  const uint64_t rate = static_cast<uint32_t>(audio->getRate());
  if (rate == 0) return;
  uint64_t samples = 0;
  uint64_t buffers = 0;
  while (audioPushing) {
    if (Clock::now() >= nextPush) {
      if (audioCaptureEnabled && !audioSourceEnded) {
        if (auto buffer = gst::adopt(feed->getNextBuffer())) {
          if (feed->hasEnded()) audioSourceEnded = true;
          // Time follows the number of samples, at 1024 for each buffer. At 48000 Hz a buffer
          // lasts 21333333 ns and the fourth starts at 3072 samples, or 64000000 ns.
          GST_BUFFER_PTS(buffer.get()) = gst_util_uint64_scale(samples, GST_SECOND, rate);
          GST_BUFFER_DURATION(buffer.get()) = gst_util_uint64_scale(1024, GST_SECOND, rate);
          // A failed push is logged but still counted, so later time stamps keep their place.
          if (pushBuffer(audioAppSrcElement.get(), buffer.get()) != GST_FLOW_OK) logPush("AUDIO PUSH ERROR");
          samples += 1024;
          ++buffers;
          // Worked out from the start time and the buffer count, not from the previous deadline,
          // so neither rounding nor a late wake-up shifts the pace.
          nextPush = start +
                     std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(buffers) * 1024.0 * 1e9 / rate));
        } else {
          audioSourceEnded = true;
        }
      } else {
        logPush("pipeline is not ready to capture audio frame");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
}

}  // namespace korr::qor
