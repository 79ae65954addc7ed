/*
 * Builds a pipeline from a launch description, and records the monotonic time of every tick for
 * tests to read from other threads.
 */
#include "qortest/TestLaunchPipeline.h"

#include <gst/gst.h>

#include <chrono>
#include <thread>

namespace qortest {

bool TestLaunchPipeline::buildPipeline() {
  GError* error = nullptr;
  GstElement* parsed = gst_parse_launch(description.c_str(), &error);
  if (error) {
    // A partial result is no pipeline to run either.
    g_clear_error(&error);
    // The parsed element may still be floating: sinking it first gives one owned reference to
    // release.
    if (parsed) gst_object_unref(gst_object_ref_sink(parsed));
    errorCode = korr::qor::status::ParseFailed;
    return false;
  }
  setElement(parsed);
  return true;
}

bool TestLaunchPipeline::tick() {
  {
    // The lock covers only the append, so onTick may call tickTimes or tickCount without deadlock.
    std::lock_guard lock(tickMutex);
    ticks.push_back(g_get_monotonic_time());
  }
  if (onTick) onTick();
  if (int delay = tickDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return true;
}

std::vector<gint64> TestLaunchPipeline::tickTimes() const {
  std::lock_guard lock(tickMutex);
  return ticks;
}

size_t TestLaunchPipeline::tickCount() const {
  std::lock_guard lock(tickMutex);
  return ticks.size();
}

}  // namespace qortest
