#pragma once

#include <gst/gst.h>

#include "capture/cCaptureAppSources.h"
#include "core/cCaptureAndStreamingPipeline.h"

namespace korr::qor {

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
  gst::ElementRef videoAppSrcElement;
  gst::ElementRef audioAppSrcElement;
};

}  // namespace korr::qor
