#pragma once

#include <gst/gst.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "QorAacEncoder.h"
#include "capture/cCaptureAudioSrc.h"
#include "capture/cCaptureVideoSrc.h"
#include "gstqorvideoscale.h"
#include "qor/GstRef.h"
#include "qortest/EnvGuard.h"

namespace enctest {

// The test pattern standing in for a capture kind.
class TestVideoSource : public korr::qor::cCaptureVideoSrc {
 public:
  std::string getSourceElement() override { return "videotestsrc num-buffers=30"; }
};

class TestAudioSource : public korr::qor::cCaptureAudioSrc {
 public:
  std::string getSourceElement() override { return "audiotestsrc num-buffers=30"; }
};

// The engine's own elements the fragments name.
inline void registerEngineElements() {
  gst_qor_video_scale_register_static();
  korr::qor::registerAacEncoderIfMissing();
}

using ScopedEnv = qortest::EnvGuard;

// Empty when the launch parser takes the description, else its message.
inline std::string parseError(const std::string& description) {
  korr::qor::gst::ErrorRef error;
  auto element = korr::qor::gst::retain(gst_parse_launch(description.c_str(), error.out()));
  std::string message;
  if (error) message = error->message ? error->message : "error";
  if (!element && message.empty()) message = "no element";
  return message;
}

}  // namespace enctest
