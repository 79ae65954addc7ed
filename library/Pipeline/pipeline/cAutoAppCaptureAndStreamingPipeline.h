#pragma once

#include <gst/gst.h>

#include <atomic>
#include <string>
#include <thread>

#include "pipeline/cAppCaptureAndStreamingPipeline.h"

namespace korr::qor {

// One application-fed branch, video or audio: its pushing thread, the flag
// that keeps the thread going and the capture switch that the appsrc's
// need-data and enough-data signals flip.
struct cAppPushBranch {
  cAppPushBranch(const char* name, const char* title) : name(name), title(title) {}
  // Clears `pushing` and joins the thread, which must not be the caller.
  void halt();

  const char* const name;   // in the pushing-thread lines: "video"
  const char* const title;  // in the signal lines: "Video"
  std::atomic<bool> pushing{false};
  std::thread thread;
  std::atomic<bool> captureEnabled{false};
};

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

  bool startPushing(cAppPushBranch& branch, bool automatic, void (cAutoAppCaptureAndStreamingPipeline::*body)());
  bool stopPushing(cAppPushBranch& branch, bool automatic);
  void switchCapture(cAppPushBranch& branch, bool enabled);
  void pushVideoData();
  void pushAudioData();
  // Lines about the pushing threads: "[" kept element name "] " text.
  void logPush(const std::string& text) const;
  // Lines of the appsrc signal handlers: "[" getName() "] " text.
  void logSignal(const std::string& text) const;

  cAppPushBranch videoBranch{"video", "Video"};
  cAppPushBranch audioBranch{"audio", "Audio"};
  // Audio keeps its own end so that it never ends a video-fed pipeline.
  std::atomic<bool> audioSourceEnded{false};
};

}  // namespace korr::qor
