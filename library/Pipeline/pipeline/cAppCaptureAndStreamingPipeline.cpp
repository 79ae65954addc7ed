// Configures the appsrc elements of capture sources that the application
// feeds. With sources of the engine's own kinds none of this acts.
#include "pipeline/cAppCaptureAndStreamingPipeline.h"

#include <gst/base/gstbasesrc.h>

#include "core/ElementNames.h"

namespace korr::qor {

// Handler ids belong to the element they were connected on, so they are disconnected before the
// element is replaced. An empty element has no handlers, and the loop then never touches it.
void cAppSrcElement::reset(gst::ElementRef next) {
  for (gulong handler : handlers) g_signal_handler_disconnect(element.get(), handler);
  handlers.clear();
  element = std::move(next);
}

// Adds to the handlers already kept, so a second call without a reset between would make each
// signal fire twice.
void cAppSrcElement::connect(cCaptureAppCallback* callbacks) {
  if (!element || !callbacks) return;
  if (auto needData = callbacks->getNeedDataCallback())
    handlers.push_back(
        g_signal_connect(element.get(), "need-data", G_CALLBACK(needData), callbacks->getNeedDataUserData()));
  if (auto enoughData = callbacks->getEnoughDataCallback())
    handlers.push_back(
        g_signal_connect(element.get(), "enough-data", G_CALLBACK(enoughData), callbacks->getEnoughDataUserData()));
}

// Shuts down while the two appsrc members still exist; by the time a base destructor runs they are
// gone.
cAppCaptureAndStreamingPipeline::~cAppCaptureAndStreamingPipeline() { shutdown(); }

// The elements are looked up by name, so the base class has to build them first. What the
// configuring calls return does not change the result: a source without callbacks still gives a
// built pipeline.
bool cAppCaptureAndStreamingPipeline::buildPipeline() {
  const bool built = cCaptureAndStreamingPipeline::buildPipeline();
  if (built) {
    if (videoEnabled && videoAppSource) configureVideoAppSrc();
    if (audioEnabled && audioAppSource) configureAudioAppSrc();
  }
  return built;
}

// The local reference keeps the pipeline alive during the lookup, and the found element arrives
// with a reference that the caller takes over.
gst::ElementRef cAppCaptureAndStreamingPipeline::findElement(const char* name) const {
  auto pipeline = getElementRef();
  return gst::adopt(pipeline ? gst_bin_get_by_name(GST_BIN(pipeline.get()), name) : nullptr);
}

bool cAppCaptureAndStreamingPipeline::attachAppSrc(cAppSrcElement& appsrc, cCaptureAppCallback* callbacks,
                                                   bool autoTimestamp, const char* timestampLine) {
  if (!callbacks || !appsrc) return false;
  appsrc.connect(callbacks);
  if (autoTimestamp) {
    // The base source then stamps each buffer with the running time at which it arrives.
    gst_base_src_set_do_timestamp(GST_BASE_SRC(appsrc.get()), TRUE);
    logPlain(timestampLine);
  }
  return true;
}

// The reset drops the handlers of an earlier build, and the caps are set before the signals are
// connected, so the format is known when data is first asked for. A source of another kind fails
// the cast, and attachAppSrc turns the null pointer into false.
bool cAppCaptureAndStreamingPipeline::configureVideoAppSrc() {
  videoAppSrcElement.reset(findElement(names::videoCaptureElement));
  setVideoAppSrcCaps();
  auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture);
  return attachAppSrc(videoAppSrcElement, source.get(), source && source->isAutoTimestamp(),
                      "appsrc video autogenerate timestamp");
}

bool cAppCaptureAndStreamingPipeline::configureAudioAppSrc() {
  audioAppSrcElement.reset(findElement(names::audioCaptureElement));
  setAudioAppSrcCaps();
  auto source = std::dynamic_pointer_cast<cCaptureAudioAppSrc>(audioCapture);
  return attachAppSrc(audioAppSrcElement, source.get(), source && source->isAutoTimestamp(),
                      "appsrc audio autogenerate timestamp");
}

void cAppCaptureAndStreamingPipeline::setVideoAppSrcCaps() {
  auto source = std::dynamic_pointer_cast<cCaptureVideoAppSrc>(videoCapture);
  if (!videoAppSrcElement || !source) return;
  // The values travel as variadic arguments, so each must have exactly the type named before it,
  // and nullptr ends the list. The temporary strings live until the call has returned, by which
  // time the caps hold copies.
  auto caps = gst::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, source->getFormat().c_str(), "width", G_TYPE_INT, source->getWidth(),
      "height", G_TYPE_INT, source->getHeight(), "framerate", GST_TYPE_FRACTION, source->getFramerateNumerator(),
      source->getFramerateDenominator(), "pixel-aspect-ratio", GST_TYPE_FRACTION,
      source->getPixelAspectRatioNumerator(), source->getPixelAspectRatioDenominator(), "colorimetry", G_TYPE_STRING,
      source->getColorimetry().toString().c_str(), nullptr));
  g_object_set(videoAppSrcElement.get(), "caps", caps.get(), nullptr);
}

void cAppCaptureAndStreamingPipeline::setAudioAppSrcCaps() {
  if (!audioAppSrcElement || !audioCapture) return;
  auto caps = gst::adopt(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, audioCapture->getFormat().c_str(),
                                             "layout", G_TYPE_STRING, audioCapture->getLayout().c_str(), "rate",
                                             G_TYPE_INT, audioCapture->getRate(), "channels", G_TYPE_INT,
                                             static_cast<int>(audioCapture->getChannels()), nullptr));
  // A mask of 0 leaves the field out of the caps. Setting it needs writable caps, which these are
  // while this function holds the only reference.
  if (const uint64_t mask = audioCapture->getChannelMaskText())
    gst_caps_set_simple(caps.get(), "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  g_object_set(audioAppSrcElement.get(), "caps", caps.get(), nullptr);
}

}  // namespace korr::qor
