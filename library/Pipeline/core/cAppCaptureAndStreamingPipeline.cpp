// Pipelines whose capture sources the application feeds through appsrc
// elements. With sources of the engine's own kinds none of this acts.
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>

#include <chrono>
#include <system_error>

#include "core/cAutoAppCaptureAndAppStreamingPipeline.h"

namespace korr::qor {

namespace {

using Clock = std::chrono::steady_clock;

// The result is a new reference, which the callers hand to gst::adopt. A missing pipeline gives
// null, just like a name that is not found.
GstElement* findInPipeline(GstElement* pipeline, const char* name) {
  return pipeline ? gst_bin_get_by_name(GST_BIN(pipeline), name) : nullptr;
}

// Connects just the callbacks that are set at this moment, so they have to be on the source before
// the pipeline is built. Each call connects again, which would make a handler run twice if the
// same element came through here a second time.
void connectCallbacks(GstElement* appsrc, cCaptureAppCallback* callbacks) {
  if (!appsrc || !callbacks) return;
  if (auto needData = callbacks->getNeedDataCallback())
    g_signal_connect(appsrc, "need-data", G_CALLBACK(needData), callbacks->getNeedDataUserData());
  if (auto enoughData = callbacks->getEnoughDataCallback())
    g_signal_connect(appsrc, "enough-data", G_CALLBACK(enoughData), callbacks->getEnoughDataUserData());
}

}  // namespace

// --- appsrc configuration ---------------------------------------------------

cAppCaptureAndStreamingPipeline::~cAppCaptureAndStreamingPipeline() { shutdown(); }

// The appsrc elements exist only once the base has built the pipeline, so they are configured
// afterwards. The result is the base's alone: what the configure methods return does not change
// it.
bool cAppCaptureAndStreamingPipeline::buildPipeline() {
  const bool built = cCaptureAndStreamingPipeline::buildPipeline();
  if (built) {
    if (videoEnabled && videoAppSource) configureVideoAppSrc();
    if (audioEnabled && audioAppSource) configureAudioAppSrc();
  }
  return built;
}

// The element is looked up before anything else because setVideoAppSrcCaps works on the member,
// not on an argument. Caps are set before the signals are connected, so the format is in place
// before the first need-data handler can run. A source of another kind returns false with nothing
// connected.
bool cAppCaptureAndStreamingPipeline::configureVideoAppSrc() {
  auto pipeline = gst::adopt(getElementRef());
  videoAppSrcElement = gst::adopt(findInPipeline(pipeline.get(), "video-capture-element"));
  setVideoAppSrcCaps();
  auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture);
  if (!source || !videoAppSrcElement) return false;
  connectCallbacks(videoAppSrcElement.get(), source.get());
  // With do-timestamp on, the base source stamps buffers with the running time at which they pass,
  // so the application need not compute timestamps.
  if (source->isAutoTimestamp()) {
    gst_base_src_set_do_timestamp(GST_BASE_SRC(videoAppSrcElement.get()), TRUE);
    logPlain("appsrc video autogenerate timestamp");
  }
  return true;
}

// Follows the same order as configureVideoAppSrc: element, caps, then callbacks, with the
// timestamp switch last.
bool cAppCaptureAndStreamingPipeline::configureAudioAppSrc() {
  auto pipeline = gst::adopt(getElementRef());
  audioAppSrcElement = gst::adopt(findInPipeline(pipeline.get(), "audio-capture-element"));
  setAudioAppSrcCaps();
  auto source = std::dynamic_pointer_cast<cCaptureAudioAppSrc>(audioCapture);
  if (!source || !audioAppSrcElement) return false;
  connectCallbacks(audioAppSrcElement.get(), source.get());
  if (source->isAutoTimestamp()) {
    gst_base_src_set_do_timestamp(GST_BASE_SRC(audioAppSrcElement.get()), TRUE);
    logPlain("appsrc audio autogenerate timestamp");
  }
  return true;
}

void cAppCaptureAndStreamingPipeline::setVideoAppSrcCaps() {
  auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture);
  if (!videoAppSrcElement || !source) return;
  // The texts behind the c_str() pointers live until the end of this call and the caps copy them,
  // so even the temporary from toString() is fine here. Each fraction takes two integers, and the
  // list has to end with a null pointer.
  GstCaps* caps = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, source->getFormat().c_str(), "width", G_TYPE_INT, source->getWidth(),
      "height", G_TYPE_INT, source->getHeight(), "framerate", GST_TYPE_FRACTION, source->getFramerateNumerator(),
      source->getFramerateDenominator(), "pixel-aspect-ratio", GST_TYPE_FRACTION,
      source->getPixelAspectRatioNumerator(), source->getPixelAspectRatioDenominator(), "colorimetry",
      G_TYPE_STRING, source->getColorimetry().toString().c_str(), nullptr);
  g_object_set(videoAppSrcElement.get(), "caps", caps, nullptr);
  // The property holds its own reference to the caps, so the one from gst_caps_new_simple is
  // released here.
  gst_caps_unref(caps);
}

// Needs no cast to the appsrc source type, since everything it reads comes from the general audio
// source.
void cAppCaptureAndStreamingPipeline::setAudioAppSrcCaps() {
  if (!audioAppSrcElement || !audioCapture) return;
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, audioCapture->getFormat().c_str(),
                                      "layout", G_TYPE_STRING, audioCapture->getLayout().c_str(), "rate", G_TYPE_INT,
                                      audioCapture->getRate(), "channels", G_TYPE_INT,
                                      static_cast<int>(audioCapture->getChannels()), nullptr);
  // A mask of 0 leaves the field out instead of writing channel-mask=0, which GStreamer reads as
  // channels without positions. The variable has to be 64 bits wide, because the variadic call
  // reads that many for a bitmask.
  if (const uint64_t mask = audioCapture->getChannelMaskText())
    gst_caps_set_simple(caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  g_object_set(audioAppSrcElement.get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// --- pushing threads -------------------------------------------------------------

cAutoAppCaptureAndStreamingPipeline::~cAutoAppCaptureAndStreamingPipeline() {
  // The bus thread first, then the pushing threads: they touch members that
  // are about to go.
  shutdown();
  // Both flags are cleared before the first join so that the two loops wind down at the same time.
  // Without this the joins could wait forever, since the loops end by testing these flags.
  videoPushing = false;
  audioPushing = false;
  if (videoPushThread.joinable()) videoPushThread.join();
  if (audioPushThread.joinable()) audioPushThread.join();
}

void cAutoAppCaptureAndStreamingPipeline::logPush(const std::string& text) const {
  QOR_LOG() << "[" << getElementName() << "] " << text;
}

void cAutoAppCaptureAndStreamingPipeline::logSignal(const std::string& text) const {
  QOR_LOG() << "[" << getName() << "] " << text;
}

// Opens the gate that pushVideoData polls. The signal can arrive on another thread than the
// pushing one, hence the atomic flag. The test limits the log to one line per change, however
// often appsrc asks.
void cAutoAppCaptureAndStreamingPipeline::onVideoNeedData(GstElement*, guint, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  if (!pipeline->videoCaptureEnabled) {
    pipeline->logSignal("Enable Video capture");
    pipeline->videoCaptureEnabled = true;
  }
}

// Closes the gate without ending the thread: pushVideoData goes on polling but pulls no further
// buffer until need-data opens it again. A buffer already pulled is still pushed.
void cAutoAppCaptureAndStreamingPipeline::onVideoEnoughData(GstElement*, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  if (pipeline->videoCaptureEnabled) {
    pipeline->logSignal("Disabled Video capture");
    pipeline->videoCaptureEnabled = false;
  }
}

// Audio has a gate of its own, so a full audio queue does not hold back video.
void cAutoAppCaptureAndStreamingPipeline::onAudioNeedData(GstElement*, guint, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  if (!pipeline->audioCaptureEnabled) {
    pipeline->logSignal("Enable Audio capture");
    pipeline->audioCaptureEnabled = true;
  }
}

void cAutoAppCaptureAndStreamingPipeline::onAudioEnoughData(GstElement*, gpointer self) {
  auto* pipeline = static_cast<cAutoAppCaptureAndStreamingPipeline*>(self);
  if (pipeline->audioCaptureEnabled) {
    pipeline->logSignal("Disabled Audio capture");
    pipeline->audioCaptureEnabled = false;
  }
}

// The callbacks have to be on the sources before the base build, because that is where
// connectCallbacks reads them. Setting videoAppSource and audioAppSource is what makes the base
// configure the appsrc elements at all. The handlers get this as a plain pointer, so the pipeline
// has to outlive their signals.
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

// A nonzero result is passed on with no thread started. After a good start the threads run at
// once, but they pull nothing until need-data has opened their gates.
int32_t cAutoAppCaptureAndStreamingPipeline::startPipeline(bool synchronous) {
  if (int32_t result = cCaptureAndStreamingPipelineBase::startPipeline(synchronous); result != 0) return result;
  if (videoAutoAppSource) startVideoPushing();
  if (audioAutoAppSource) startAudioPushing();
  return 0;
}

// The pipeline is stopped before the threads, while replay stops the threads first. The result is
// true whatever the single steps return.
bool cAutoAppCaptureAndStreamingPipeline::stopPipeline() {
  cCaptureAndStreamingPipelineBase::stopPipeline();
  if (videoAutoAppSource) stopVideoPushing();
  if (audioAutoAppSource) stopAudioPushing();
  return true;
}

bool cAutoAppCaptureAndStreamingPipeline::replay() {
  bool ok = true;
  // Each call stands left of the && so that it runs even after an earlier step failed. A thread
  // that was not pushing makes the stop return false, and so the whole replay, yet the remaining
  // steps are still carried out.
  if (videoAutoAppSource) ok = stopVideoPushing() && ok;
  if (audioAutoAppSource) ok = stopAudioPushing() && ok;
  ok = cPipeline::replay() && ok;
  // Cleared between the old and the new audio thread: the old one has been joined and cannot set
  // it again, and the new one would pull nothing while it is set.
  audioSourceEnded = false;
  if (videoAutoAppSource) ok = startVideoPushing() && ok;
  if (audioAutoAppSource) ok = startAudioPushing() && ok;
  return ok;
}

// A thread that has left its loop by itself, such as at the end of the video, leaves videoPushing
// set. Starting again therefore needs a stopVideoPushing first, otherwise this returns false.
bool cAutoAppCaptureAndStreamingPipeline::startVideoPushing() {
  if (videoPushing || !videoAutoAppSource) return false;
  logPush("Start video pushing thread (auto)");
  // Assigning to a std::thread that is still joinable ends the program, so a finished but unjoined
  // thread is joined first.
  if (videoPushThread.joinable()) videoPushThread.join();
  // Set before the thread exists: the new loop could otherwise read false and end at once.
  videoPushing = true;
  videoPushThread = std::thread(&cAutoAppCaptureAndStreamingPipeline::pushVideoData, this);
  return true;
}

bool cAutoAppCaptureAndStreamingPipeline::startAudioPushing() {
  if (audioPushing || !audioAutoAppSource) return false;
  logPush("Start audio pushing thread (auto)");
  if (audioPushThread.joinable()) audioPushThread.join();
  audioPushing = true;
  audioPushThread = std::thread(&cAutoAppCaptureAndStreamingPipeline::pushAudioData, this);
  return true;
}

bool cAutoAppCaptureAndStreamingPipeline::stopVideoPushing() {
  if (!videoPushing || !videoAutoAppSource) return false;
  logPush("Stop video pushing thread (auto)");
  videoPushing = false;
  if (videoPushThread.joinable()) {
    // A thread cannot join itself. The check raises the deadlock error explicitly, by which time
    // the flag is already cleared and the loop will end.
    if (videoPushThread.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    videoPushThread.join();
  }
  videoPushThread = std::thread();
  return true;
}

bool cAutoAppCaptureAndStreamingPipeline::stopAudioPushing() {
  if (!audioPushing || !audioAutoAppSource) return false;
  logPush("Stop audio pushing thread (auto)");
  // The loop sleeps about 1 ms between tests of this flag, so the join waits roughly that long
  // plus any pull or push in progress.
  audioPushing = false;
  if (audioPushThread.joinable()) {
    if (audioPushThread.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    audioPushThread.join();
  }
  audioPushThread = std::thread();
  return true;
}

namespace {

// "push-buffer" takes its own reference: ours is released after the push.
GstFlowReturn pushBuffer(GstElement* appsrc, GstBuffer* buffer) {
  // Stays an error if the signal writes no result.
  GstFlowReturn flow = GST_FLOW_ERROR;
  g_signal_emit_by_name(appsrc, "push-buffer", buffer, &flow);
  gst_buffer_unref(buffer);
  return flow;
}

}  // namespace

// Pushes one frame whenever the wall clock reaches nextPush, while timestamps come from the frame
// count and start at 0 with each new thread. The end of the source is noticed in one round and
// reported in a later one, once appsrc wants data again.
void cAutoAppCaptureAndStreamingPipeline::pushVideoData() {
  auto nextPush = Clock::now();
  // This copy keeps the source alive for the whole loop, even if videoCapture is replaced; video
  // and feed are plain pointers into it.
  std::shared_ptr<cCaptureSrc> held = videoCapture;
  auto* video = dynamic_cast<cCaptureVideoAppSrc*>(held.get());
  auto* feed = dynamic_cast<cCaptureAutoAppSrc*>(held.get());
  if (!video || !feed) return;
  const uint64_t numerator = static_cast<uint64_t>(video->getFramerateNumerator());
  const uint64_t denominator = static_cast<uint64_t>(video->getFramerateDenominator());
  // At 30/1 this is 33333333 ns, rounded down.
  const GstClockTime frameDuration = gst_util_uint64_scale(denominator, GST_SECOND, numerator);
  uint64_t frames = 0;
  while (videoPushing) {
    if (Clock::now() < nextPush) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    if (!videoCaptureEnabled) {
      logPush("pipeline is not ready to capture video frame");
      // Wait for need-data instead of spinning on the flag.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The end of the video goes to the bus as an error message, not as an end of stream. The
    // message copies the error, so ours is freed afterwards.
    if (sourceEnded) {
      if (videoAppSrcElement) {
        GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                                            "Couldn't retrieve video data.");
        gst_element_post_message(videoAppSrcElement.get(),
                                 gst_message_new_error(GST_OBJECT(videoAppSrcElement.get()), error, nullptr));
        g_error_free(error);
      }
      break;
    }
    GstBuffer* buffer = feed->getNextBuffer();
    if (!buffer) {
      sourceEnded = true;
      continue;
    }
    // Asked after the pull, so the last buffer is still pushed before the next round sees the end.
    if (feed->hasEnded()) sourceEnded = true;
    // Computed from the total, so rounding does not add up: frame 3 at 30/1 gets 100000000 ns,
    // where three durations would sum to 99999999.
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frames * denominator, GST_SECOND, numerator);
    GST_BUFFER_DURATION(buffer) = frameDuration;
    if (videoAppSrcElement) pushBuffer(videoAppSrcElement.get(), buffer);
    else gst_buffer_unref(buffer);
    ++frames;
    // Advances from the planned time and not from now. After a pause the thread therefore pushes
    // the overdue frames without waiting until it has caught up.
    nextPush += std::chrono::nanoseconds(frameDuration);
  }
}

// Both timestamps and push times are derived from running totals, at a fixed 1024 samples per
// buffer. Unlike the video loop, this one posts no message at the end of the source: it sets
// audioSourceEnded and idles until audioPushing is cleared.
void cAutoAppCaptureAndStreamingPipeline::pushAudioData() {
  const auto start = Clock::now();
  auto nextPush = start;
  std::shared_ptr<cCaptureSrc> held = audioCapture;
  auto* audio = dynamic_cast<cCaptureAudioSrc*>(held.get());
  auto* feed = dynamic_cast<cCaptureAutoAppSrc*>(held.get());
  if (!audio || !feed) return;
  const uint64_t rate = static_cast<uint32_t>(audio->getRate());
  // The rate divides in every computation below, so a rate of 0 ends the thread at once.
  if (rate == 0) return;
  uint64_t samples = 0;
  uint64_t buffers = 0;
  while (audioPushing) {
    if (Clock::now() >= nextPush) {
      if (audioCaptureEnabled && !audioSourceEnded) {
        if (GstBuffer* buffer = feed->getNextBuffer()) {
          if (feed->hasEnded()) audioSourceEnded = true;
          GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(samples, GST_SECOND, rate);
          // At 48000 Hz this is 21333333 ns.
          GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1024, GST_SECOND, rate);
          // pushBuffer uses up our reference; without an element the comma expression releases it
          // and yields an error, so both cases end in the same log line.
          GstFlowReturn flow = audioAppSrcElement ? pushBuffer(audioAppSrcElement.get(), buffer)
                                                  : (gst_buffer_unref(buffer), GST_FLOW_ERROR);
          if (flow != GST_FLOW_OK) logPush("AUDIO PUSH ERROR");
          // The totals advance even when the push failed, so later buffers keep their place in
          // time. The buffer's real size is not looked at: a source that delivers another count
          // than 1024 would drift from its timestamps.
          samples += 1024;
          ++buffers;
          // Worked out from start each time: three buffers at 48000 Hz are due exactly 64 ms after
          // it.
          nextPush = start + std::chrono::nanoseconds(
                                 static_cast<int64_t>(static_cast<double>(buffers) * 1024.0 * 1e9 / rate));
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

// --- application output ----------------------------------------------------------

cAutoAppCaptureAndAppStreamingPipeline::~cAutoAppCaptureAndAppStreamingPipeline() { shutdown(); }

// The output element is looked up only after a successful build and only for application
// streaming; otherwise streamingOutElement is left as it was.
bool cAutoAppCaptureAndAppStreamingPipeline::buildPipeline() {
  const bool built = cAutoAppCaptureAndStreamingPipeline::buildPipeline();
  if (built && streaming && streaming->isAppStreaming()) {
    auto pipeline = gst::adopt(getElementRef());
    streamingOutElement = gst::adopt(findInPipeline(pipeline.get(), "streaming-out-element"));
  }
  return built;
}

}  // namespace korr::qor
