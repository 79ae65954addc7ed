/*
 * Adds one step to a successful build: for an application output, the output element is looked up
 * by name and a reference to it is kept.
 */
#include "pipeline/cAutoAppCaptureAndAppStreamingPipeline.h"

#include "core/ElementNames.h"

namespace korr::qor {

cAutoAppCaptureAndAppStreamingPipeline::~cAutoAppCaptureAndAppStreamingPipeline() { shutdown(); }

bool cAutoAppCaptureAndAppStreamingPipeline::buildPipeline() {
  const bool built = cAutoAppCaptureAndStreamingPipeline::buildPipeline();
  if (built && streaming && streaming->isAppStreaming()) {
    streamingOutElement = findElement(names::streamingOutElement);
  }
  return built;
}

}  // namespace korr::qor
