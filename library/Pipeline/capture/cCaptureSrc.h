#pragma once

#include <cstdint>
#include <string>

#include "capture/cCaptureAppInterfaces.h"
#include "core/NamedElement.h"
#include "core/cQueue.h"

namespace korr::qor {

// Base of every capture source: the output queue of its branch and the two
// named elements that metrics and error routing look up.
class cCaptureSrc {
 public:
  virtual ~cCaptureSrc() = default;

  // Launch text of the source element(s) alone, without " name=".
  virtual std::string getSourceElement() = 0;
  // The whole capture branch fragment.
  virtual std::string getDescription() = 0;
  virtual bool setQueueBuffers(int32_t n) {
    queueBuffers = n;
    return true;
  }
  virtual bool isAvailable() { return true; }

  void setQueueEnabled(bool enabled) { queueEnabled = enabled; }
  NamedElement& getQueueElement() { return queueElement; }
  NamedElement& getIdentityElement() { return identityElement; }
  bool isAppCallbackSource() const { return dynamic_cast<const cCaptureAppCallback*>(this) != nullptr; }
  bool isAutoAppSource() const { return dynamic_cast<const cCaptureAutoAppSrc*>(this) != nullptr; }

 protected:
  // The branch's output queue fragment, or "" when the queue is turned off.
  std::string writeQueue(bool ignoreSwitch = false) const {
    if (!queueEnabled && !ignoreSwitch) return "";
    return writeBranchQueue(queueName, queueBuffers, queueLeaky);
  }

  int32_t queueBuffers = 3;
  std::string queueName = "capture-queue-out";
  bool queueEnabled = true;
  std::string queueLeaky = "no";
  NamedElement queueElement{"", ElementKindQueue};
  NamedElement identityElement{"", ElementKindIdentity};
};

}  // namespace korr::qor
