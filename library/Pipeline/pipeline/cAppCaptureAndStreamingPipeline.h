#pragma once

#include <gst/gst.h>

#include <vector>

#include "capture/cCaptureAppSources.h"
#include "pipeline/cCaptureAndStreamingPipeline.h"

namespace korr::qor {

// An application source's appsrc with the signal handlers connected to it.
// The handlers point at the pipeline or the source, so they go with the
// element (at a rebuild and at teardown): an appsrc that someone else still
// holds never calls into what is gone.
class cAppSrcElement {
 public:
  cAppSrcElement() = default;
  cAppSrcElement(const cAppSrcElement&) = delete;
  cAppSrcElement& operator=(const cAppSrcElement&) = delete;
  ~cAppSrcElement() { reset(); }

  // Disconnects the handlers and lets go of the element, keeping `next`.
  void reset(gst::ElementRef next = nullptr);
  // Connects the source's need-data and enough-data callbacks, if it set any.
  void connect(cCaptureAppCallback* callbacks);
  GstElement* get() const { return element.get(); }
  explicit operator bool() const { return static_cast<bool>(element); }

 private:
  gst::ElementRef element;
  std::vector<gulong> handlers;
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
  // The named element of the pipeline; none without a pipeline or a match.
  gst::ElementRef findElement(const char* name) const;
  bool attachAppSrc(cAppSrcElement& appsrc, cCaptureAppCallback* callbacks, bool autoTimestamp,
                    const char* timestampLine);
  cAppSrcElement videoAppSrcElement;
  cAppSrcElement audioAppSrcElement;
};

}  // namespace korr::qor
