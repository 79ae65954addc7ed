#pragma once

#include <cstdint>
#include <string>

namespace korr::qor {

// Writer of the queue fragment that ends a capture or encoding branch.
class cQueue {
 public:
  explicit cQueue(std::string name) : name(std::move(name)) {}

  bool setBuffers(uint32_t n) {
    buffers = n;
    return true;
  }
  bool setLeaky(std::string mode) {
    leaky = std::move(mode);
    return true;
  }
  // Begins with " ! " so a branch appends it straight to its last element.
  std::string getDescription() const {
    return " ! queue max-size-buffers=" + std::to_string(buffers) + " max-size-bytes=0 leaky=" + leaky +
           " name=" + name;
  }

 private:
  uint32_t buffers = 0;
  std::string name;
  std::string leaky = "no";
};

// The four steps every branch uses to end itself with its output queue.
inline std::string writeBranchQueue(const std::string& queueName, int32_t queueBuffers, const std::string& leaky) {
  cQueue queue(queueName);
  queue.setBuffers(static_cast<uint32_t>(queueBuffers));
  queue.setLeaky(leaky);
  return queue.getDescription();
}

}  // namespace korr::qor
