#pragma once

#include <mutex>
#include <string>

namespace korr::qor {

// A text written on one thread and read on others (time stamps, the
// statistics text): every read gets a whole copy.
class GuardedText {
 public:
  std::string get() const {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
  bool empty() const { return get().empty(); }

 private:
  mutable std::mutex mutex;
  std::string text;
};

}  // namespace korr::qor
