#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "QorStatus.h"

namespace korr::qor {

// What one ERROR message says; any other message leaves every field empty.
struct PipelineErrorInfo {
  std::string elementName;
  std::string debugText;
  std::string messageText;
  int32_t code = 0;
  uint32_t domain = 0;
  std::string domainName;

  static PipelineErrorInfo fromMessage(GstMessage* message);
};

// Turns an error into a status code by the fixed name of the posting element.
QorStatus classifyPipelineError(const PipelineErrorInfo& info);
// The streaming element's errors, by their texts; the first matching rule wins.
QorStatus classifyStreamingError(const PipelineErrorInfo& info);

}  // namespace korr::qor
