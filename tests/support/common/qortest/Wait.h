#pragma once

#include <chrono>
#include <thread>

namespace qortest {

// Polls until the condition holds or the time is up; answers the condition's
// last value, so a test can assert on it. The time is a ceiling for a
// condition that must come, never a window that something must fit in: a
// loaded machine or one of two cores may take many times what an idle one
// does, so the default is generous and costs nothing when the condition holds.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
               std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace qortest
