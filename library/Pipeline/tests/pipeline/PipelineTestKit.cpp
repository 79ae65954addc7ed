/*
 * Registers the scaler, AAC encoder and capture elements, which must happen before a pipeline can
 * name them.
 */
#include "PipelineTestKit.h"

#include "QorAacEncoder.h"
#include "QorCaptureElements.h"

#include "gstqorvideoscale.h"

namespace pipelinetest {

void registerEngineElements() {
  gst_qor_video_scale_register_static();
  korr::qor::registerAacEncoderIfMissing();
  korr::qor::platform::registerCaptureElements();
}

}  // namespace pipelinetest
