/*
 * Copies each line the log sink is handed into a list under a mutex and wakes waiters, so that a
 * test can read, count or await lines logged by other threads.
 */
#include "qortest/LogCapture.h"

#include "core/QorLog.h"

namespace qortest {

LogCapture::LogCapture() {
  korr::qor::setLogSink([this](std::string_view line) {
    {
      std::lock_guard lock(mutex);
      captured.emplace_back(line);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed.notify_all();
  });
}

LogCapture::~LogCapture() { korr::qor::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex);
  return captured;
}

size_t LogCapture::count(std::string_view part) const {
  std::lock_guard lock(mutex);
  size_t n = 0;
  for (auto& line : captured) n += line.find(part) != std::string::npos;
  return n;
}

bool LogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  // Lines captured before the call count too.
  return changed.wait_for(lock, timeout, [&] {
    for (auto& line : captured)
      if (line.find(part) != std::string::npos) return true;
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex);
  captured.clear();
}

}  // namespace qortest
