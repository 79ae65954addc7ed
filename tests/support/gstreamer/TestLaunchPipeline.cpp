#include "qortest/TestLaunchPipeline.h"

#include <gst/gst.h>

#include <chrono>
#include <thread>

namespace qortest {

bool TestLaunchPipeline::buildPipeline() {
  korr::qor::gst::ErrorRef error;
  // A parse result arrives floating: retaining it sinks it. A partial
  // result (with an error) is no pipeline to run either and goes here.
  auto parsed = korr::qor::gst::retain(gst_parse_launch(description.c_str(), error.out()));
  if (error) {
    errorCode = korr::qor::status::ParseFailed;
    return false;
  }
  setElement(std::move(parsed));
  return true;
}

bool TestLaunchPipeline::tick() {
  {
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
