#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "QorStandardStreams.h"
#include "cAppArguments.h"

namespace korr::qor {
class cCaptureAndStreamingPipeline;
}

namespace korr::qor::qorapp {

// The one application object of a run: parses the arguments, picks the run
// mode and turns its outcome into the exit code.
class cQorApp {
 public:
  cQorApp();
  ~cQorApp();
  cQorApp(const cQorApp&) = delete;
  cQorApp& operator=(const cQorApp&) = delete;

  int run(int argc, char** argv);

  static gboolean onPipelineIdle(gpointer userData);
  static gboolean onDurationIdle(gpointer userData);
  static gboolean onWebModeIdle(gpointer userData);
  static gboolean onStdinLine(GIOChannel* channel, GIOCondition condition, gpointer userData);
  static gboolean onStdinResume(gpointer userData);
  static gboolean onConsoleControl(gpointer userData);

 private:
  int runPipelineMode();
  int runWebApiMode();
  void requestStop();
  void watchInput();
  int32_t invalidVideoSourceId(const std::exception& error) const;

  std::shared_ptr<cCaptureAndStreamingPipeline> pipeline;
  cAppArguments arguments;
  GMainLoop* mainLoop = nullptr;
  bool printStatsFlag = true;
  int64_t durationSeconds = 0;
  int64_t startTicks = 0;
  // The run ended because its duration had passed.
  bool durationElapsed = false;
  std::atomic<bool> stopRequested{false};
  // Standard input in web API mode, and the channel its watch is made on.
  cStandardInputLines input;
  GIOChannel* inputChannel = nullptr;
};

// The running application, for handlers called from threads the operating
// system makes; null outside the application object's life.
extern std::atomic<cQorApp*> appInstance;

// Steady-clock time in 100-nanosecond ticks.
int64_t steadyTicks();

}  // namespace korr::qor::qorapp
