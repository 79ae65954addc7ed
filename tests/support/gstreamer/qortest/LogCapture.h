#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qortest {

// Attaches itself as the engine's log sink for its lifetime and keeps every
// line it sees.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain part.
  size_t count(std::string_view part) const;
  bool contains(std::string_view part) const { return count(part) > 0; }
  // Waits until a line containing part arrives.
  bool waitFor(std::string_view part, std::chrono::milliseconds timeout);
  void clear();

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> captured;
};

}  // namespace qortest
