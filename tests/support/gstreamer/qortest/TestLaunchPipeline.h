#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/cPipeline.h"

namespace qortest {

// A pipeline made from a plain launch description, recording when its ticks
// run; a tick can be slowed down to show catch-up.
class TestLaunchPipeline : public korr::qor::cPipeline {
 public:
  explicit TestLaunchPipeline(std::string description) : description(std::move(description)) {}
  ~TestLaunchPipeline() override { shutdown(); }

  bool buildPipeline() override;
  bool tick() override;

  // Monotonic microseconds at which each tick began.
  std::vector<gint64> tickTimes() const;
  size_t tickCount() const;

  std::atomic<int> tickDelayMs{0};
  std::function<void()> onTick;

  using korr::qor::cPipeline::shutdown;
  void forceStatus(int32_t value) { status = static_cast<korr::qor::PipelineStatus>(value); }

 private:
  std::string description;
  mutable std::mutex tickMutex;
  std::vector<gint64> ticks;
};

}  // namespace qortest
