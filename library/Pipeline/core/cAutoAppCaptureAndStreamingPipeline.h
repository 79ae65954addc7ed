#pragma once

#include <gst/gst.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/cAppCaptureAndStreamingPipeline.h"

namespace korr::qor {

// Runs one pushing thread per automatic application source, pulling buffers
// from the source and pushing them into its appsrc at the media's pace.
class cAutoAppCaptureAndStreamingPipeline : public cAppCaptureAndStreamingPipeline {
 public:
  ~cAutoAppCaptureAndStreamingPipeline() override;
  bool buildPipeline() override;
  int32_t startPipeline(bool synchronous) override;
  bool stopPipeline() override;
  bool replay() override;
  bool hasSourceEnded() override { return sourceEnded || audioSourceEnded; }

  bool startVideoPushing();
  bool startAudioPushing();
  bool stopVideoPushing();
  bool stopAudioPushing();

 protected:
  static void onVideoNeedData(GstElement* appsrc, guint length, gpointer self);
  static void onVideoEnoughData(GstElement* appsrc, gpointer self);
  static void onAudioNeedData(GstElement* appsrc, guint length, gpointer self);
  static void onAudioEnoughData(GstElement* appsrc, gpointer self);

  void pushVideoData();
  void pushAudioData();
  // Lines about the pushing threads: "[" kept element name "] " text.
  void logPush(const std::string& text) const;
  // Lines of the appsrc signal handlers: "[" getName() "] " text.
  void logSignal(const std::string& text) const;

  std::atomic<bool> videoPushing{false};
  std::atomic<bool> audioPushing{false};
  std::thread videoPushThread;
  std::thread audioPushThread;
  std::atomic<bool> videoCaptureEnabled{false};
  std::atomic<bool> audioCaptureEnabled{false};
  // Audio keeps its own end so that it never ends a video-fed pipeline.
  std::atomic<bool> audioSourceEnded{false};
};

}  // namespace korr::qor
