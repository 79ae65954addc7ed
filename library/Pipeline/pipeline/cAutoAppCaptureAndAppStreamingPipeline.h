#pragma once

#include "pipeline/cAutoAppCaptureAndStreamingPipeline.h"

namespace korr::qor {

// The class every engine pipeline is made of; also keeps the output element
// of an application output.
class cAutoAppCaptureAndAppStreamingPipeline : public cAutoAppCaptureAndStreamingPipeline {
 public:
  ~cAutoAppCaptureAndAppStreamingPipeline() override;
  bool buildPipeline() override;

 protected:
  gst::ElementRef streamingOutElement;
};

}  // namespace korr::qor
