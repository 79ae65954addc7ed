#pragma once

#include <algorithm>
#include <cstdint>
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

}  // namespace korr::qor
