#pragma once

#include <cstdint>
#include <string>

#include "core/NamedElement.h"

namespace korr::qor {

// Base of every encoding configuration: the middle of a branch, from the
// capture branch's output queue to the stream the output consumes.
class cEncodingCfg {
 public:
  // The encoder text comes first in the table of operations, before the
  // destructor.
  virtual std::string getEncoderElement() = 0;
  virtual ~cEncodingCfg() = default;
  virtual std::string getDescription() = 0;
  virtual bool setQueueBuffers(int32_t n) {
    queueBuffers = n;
    return true;
  }
  virtual bool isAvailable() { return true; }

  NamedElement& getQueueElement() { return queueElement; }
  NamedElement& getIdentityElement() { return identityElement; }

 protected:
  int32_t queueBuffers = 3;
  std::string queueName = "capture-queue-out";
  NamedElement queueElement{"", ElementKindQueue};
  NamedElement identityElement{"", ElementKindIdentity};
  std::string queueLeaky = "no";
};

// True when the registry holds an element factory of that name. Asked each
// time a fragment is written, so encoders that appear or vanish count.
bool isElementFactoryRegistered(const char* name);

// The range a registered element's integer property accepts; false when the
// factory or the property is missing or the property is not an integer.
bool getElementIntPropertyRange(const char* factory, const char* property, int64_t& minimum, int64_t& maximum);

}  // namespace korr::qor
