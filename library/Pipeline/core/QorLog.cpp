#include "core/QorLog.h"

#include <gst/gst.h>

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

constexpr GstDebugLevel levelOf(LogLevel level) {
  return level == LogLevel::Warning ? GST_LEVEL_WARNING : GST_LEVEL_INFO;
}
std::atomic<bool> categoryClosed{false};

// Made on first use; a category made before the framework starts gets its
// threshold when the framework reads the debug options.
GstDebugCategory* category() {
  if (categoryClosed.load(std::memory_order_acquire)) return nullptr;
  static GstDebugCategory* const made = _gst_debug_category_new(kLogCategoryName, 0, "Corvant engine log");
  return made;
}

bool categoryOn(GstDebugCategory* cat, GstDebugLevel level) {
  return cat && level <= _gst_debug_min && level <= gst_debug_category_get_threshold(cat);
}

}  // namespace

void setLogSink(LogSink sink) {
  std::unique_lock lock(sinkMutex);
  currentSink = std::move(sink);
  sinkAttached = static_cast<bool>(currentSink);
}

bool logEnabled(LogLevel level) {
  return sinkAttached.load(std::memory_order_relaxed) || categoryOn(category(), levelOf(level));
}

void openLogCategory() { category(); }

void closeLogCategory() { categoryClosed.store(true, std::memory_order_release); }

void logWrite(std::string_view line, const LogSite& site, LogLevel level) {
  if (GstDebugCategory* cat = category(); categoryOn(cat, levelOf(level))) {
    gst_debug_log(cat, levelOf(level), site.file ? site.file : "", site.function ? site.function : "", site.line,
                  nullptr, "%.*s", static_cast<int>(line.size()), line.data());
  }
  if (!sinkAttached.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(sinkMutex);
  if (currentSink) currentSink(line);
}

}  // namespace korr::qor
