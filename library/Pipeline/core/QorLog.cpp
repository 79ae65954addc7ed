#include "core/QorLog.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace korr::qor {
namespace {

// Lines are handed over under the shared lock, so that detaching a sink waits
// for calls in flight and the sink's owner can then go away safely.
std::shared_mutex sinkMutex;
LogSink currentSink;
std::atomic<bool> sinkAttached{false};

}  // namespace

void setLogSink(LogSink sink) {
  std::unique_lock lock(sinkMutex);
  currentSink = std::move(sink);
  sinkAttached = static_cast<bool>(currentSink);
}

bool logEnabled() { return sinkAttached.load(std::memory_order_relaxed); }

void logWrite(std::string_view line) {
  std::shared_lock lock(sinkMutex);
  if (currentSink) currentSink(line);
}

}  // namespace korr::qor
