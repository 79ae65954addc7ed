#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

namespace korr::qor {

// What an element of a fragment is; the streaming output's kind picks its
// streaming metric, the others only describe the element.
enum ElementKind : int32_t {
  ElementKindQueue = 0,
  ElementKindRtmpSink = 1,
  ElementKindRtspSink = 2,
  ElementKindSrtSink = 3,
  ElementKindVideoRate = 4,
  ElementKindVideoSource = 5,
  ElementKindAudioRate = 6,
  ElementKindIdentity = 8,
  ElementKindSinkWithoutMetric = 9,
  ElementKindNotSet = 10,
};

// Name (as written after " name=") and kind of one element of a fragment.
class NamedElement {
 public:
  NamedElement() = default;
  NamedElement(std::string name, ElementKind kind) : name(std::move(name)), kind(kind) {}

  std::string getName() const { return name; }
  ElementKind getKind() const { return kind; }
  void setName(std::string value) { name = std::move(value); }
  bool setKind(ElementKind value) {
    kind = value;
    return true;
  }

 private:
  std::string name;
  ElementKind kind = ElementKindNotSet;
};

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

// The pixel-format rule of sources and encodings alike: the empty text
// ("not set") always passes, anything else must be one of the supported.
inline bool isAcceptedPixelFormat(const std::string& format, const std::vector<std::string>& supported) {
  return format.empty() || std::find(supported.begin(), supported.end(), format) != supported.end();
}

// The four steps every branch uses to end itself with its output queue.
inline std::string writeBranchQueue(const std::string& queueName, int32_t queueBuffers, const std::string& leaky) {
  cQueue queue(queueName);
  queue.setBuffers(static_cast<uint32_t>(queueBuffers));
  queue.setLeaky(leaky);
  return queue.getDescription();
}

}  // namespace korr::qor
