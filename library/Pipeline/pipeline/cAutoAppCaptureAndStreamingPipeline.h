#pragma once

#include <gst/gst.h>

#include <atomic>
#include <string>
#include <thread>

#include "pipeline/cAppCaptureAndStreamingPipeline.h"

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

  // Shared by the video and the audio thread: the medium's flag and thread,
  // "video" or "audio" for the lines.
  bool startPushing(std::atomic<bool>& pushing, std::thread& thread, bool automatic, const char* medium,
                    void (cAutoAppCaptureAndStreamingPipeline::*body)());
  bool stopPushing(std::atomic<bool>& pushing, std::thread& thread, bool automatic, const char* medium);
  // Clears the flag and joins the thread, which must not be the caller.
  static void haltPushing(std::atomic<bool>& pushing, std::thread& thread);
  // The appsrc signals' switch: "Video" or "Audio" for the lines.
  void switchCapture(std::atomic<bool>& captureEnabled, bool enabled, const char* medium);
  void pushVideoData();
  void pushAudioData();
  // Lines about the pushing threads: "[" kept element name "] " text.
  void logPush(const std::string& text) const;
  // Lines of the appsrc signal handlers: "[" getName() "] " text.
  void logSignal(const std::string& text) const;

  // Keep the pushing threads going; cleared to end them.
  std::atomic<bool> videoPushing{false};
  std::atomic<bool> audioPushing{false};
  std::thread videoPushThread;
  std::thread audioPushThread;
  // Flipped by the appsrc's need-data and enough-data signals.
  std::atomic<bool> videoCaptureEnabled{false};
  std::atomic<bool> audioCaptureEnabled{false};
  // Audio keeps its own end so that it never ends a video-fed pipeline.
  std::atomic<bool> audioSourceEnded{false};
};

}  // namespace korr::qor
