#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>

#include "capture/cCaptureAudioSrc.h"
#include "capture/cCaptureVideoSrc.h"
#include "encoding/cEncodingAudioCfg.h"
#include "encoding/cEncodingVideoCfg.h"
#include "pipeline/GuardedText.h"
#include "pipeline/cPipeline.h"
#include "streaming/cStreamingCfg.h"

namespace korr::qor {

// A pipeline of five parts (video and audio capture, video and audio encoding,
// one output), each writing its fragment of the launch description. Errors of
// the capture and streaming elements are routed to their retry handlers.
class cCaptureAndStreamingPipelineBase : public cPipeline {
 public:
  cCaptureAndStreamingPipelineBase();
  ~cCaptureAndStreamingPipelineBase() override;

  bool buildPipeline() override;
  int32_t startPipeline(bool synchronous) override;
  bool stopPipeline() override;
  void handleBusMessage(GstMessage* message) override;
  virtual bool setStreaming(std::shared_ptr<cStreamingCfg> output);
  virtual StreamingStatus getStreamingStatus() = 0;
  virtual bool handleStreamingError(GstMessage* message);
  virtual bool handleSourceError(GstMessage* message);

  bool setVideoCapture(std::shared_ptr<cCaptureVideoSrc> source);
  bool setAudioCapture(std::shared_ptr<cCaptureAudioSrc> source);
  bool setVideoEncoding(std::shared_ptr<cEncodingVideoCfg> encoding);
  bool setAudioEncoding(std::shared_ptr<cEncodingAudioCfg> encoding);

  bool isAudioEnabled() const { return audioEnabled; }
  std::string getStreamUrl() const;
  std::string getStreamingStatusText();
  // The description of the last build, as handed to the parser.
  std::string getLaunchDescription() const { return launchDescription; }
  std::shared_ptr<cEncodingAudioCfg> getAudioEncoding() const { return audioEncoding; }
  // What the output has handed to its server since the start: the most that
  // any reading found, this one taken afresh from its element (0 for an
  // output that never connected, and for one that keeps no count). Safe from
  // any thread.
  uint64_t getDeliveredBytes();

  // Local times of the last build, start and stop ("%FT%T%z"); read by the
  // web API's workers while the caller's thread writes them.
  GuardedText createdAt;
  GuardedText startedAt;
  GuardedText stoppedAt;

 protected:
  void replaceOpusForRtmp();
  void checkAppWindowResolution();
  // Logs in the pipeline's address-only form, used before an element exists.
  void logPlain(const std::string& text) const;
  // Keeps a byte count read by a metric of the output while it ran: once
  // the output has lost its connection its element may no longer say.
  void noteDeliveredBytes(uint64_t bytes);

  std::shared_ptr<cCaptureVideoSrc> videoCapture;
  std::shared_ptr<cCaptureAudioSrc> audioCapture;
  std::shared_ptr<cEncodingVideoCfg> videoEncoding;
  std::shared_ptr<cEncodingAudioCfg> audioEncoding;
  std::shared_ptr<cStreamingCfg> streaming;
  std::atomic<StreamingStatus> streamingStatus{StreamingStatus::NotStarted};
  bool videoEnabled = false;
  bool audioEnabled = false;
  bool videoAppSource = false;
  bool audioAppSource = false;
  bool videoAutoAppSource = false;
  bool audioAutoAppSource = false;
  std::atomic<bool> sourceError{false};
  std::atomic<bool> streamingError{false};
  std::shared_ptr<cRetryHandler> sourceRetryHandler;
  std::shared_ptr<cRetryHandler> streamingRetryHandler;
  std::string launchDescription;

 private:
  std::atomic<uint64_t> deliveredBytes{0};
};

}  // namespace korr::qor
