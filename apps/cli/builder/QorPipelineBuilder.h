#pragma once

#include <memory>
#include <string>

#include "QorStatus.h"
#include "cAppArguments.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureAudioSrc.h"
#include "capture/cCaptureVideoSrc.h"
#include "encoding/cEncodingAudioCfg.h"
#include "encoding/cEncodingVideoCfg.h"
#include "pipeline/cAutoAppCaptureAndAppStreamingPipeline.h"
#include "streaming/cStreamingCfg.h"

namespace korr::qor {

struct BuiltPipeline {
  // Set when every part was made, even when the pipeline's own build then
  // failed: the caller must look at status first.
  std::shared_ptr<cCaptureAndStreamingPipeline> pipeline;
  QorStatus status = status::Success;
};

// The one place where pipeline mode, the web API and the performance suite
// turn checked arguments into a pipeline. Throws std::invalid_argument or
// std::out_of_range when a monitor index or window handle is no number.
BuiltPipeline buildPipelineFromArguments(const cAppArguments& arguments);

// Each empties out first and fills it when it makes an object.
QorStatus createVideoSource(const cAppArguments& arguments, std::shared_ptr<cCaptureVideoSrc>& out);
QorStatus createAudioSource(const cAppArguments& arguments, std::shared_ptr<cCaptureAudioSrc>& out);
QorStatus createVideoEncoding(const cAppArguments& arguments, std::shared_ptr<cEncodingVideoCfg>& out);
QorStatus createAudioEncoding(const cAppArguments& arguments, std::shared_ptr<cEncodingAudioCfg>& out);
QorStatus createStreaming(const cAppArguments& arguments, std::shared_ptr<cStreamingCfg>& out);

std::shared_ptr<cCaptureAudioWindowSrc> createAudioWindowSource(bool byName, const std::string& text);

}  // namespace korr::qor
