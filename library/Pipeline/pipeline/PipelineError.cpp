/*
 * Reduces a GStreamer ERROR message to plain fields and those fields to one status code. The
 * message is first copied into a PipelineErrorInfo, which no longer depends on it. The name of the
 * posting element then picks the group of codes; for capture problems the message text narrows the
 * choice, and for the streaming element the debug and message texts decide. Each classification of
 * a pipeline error is logged with all the texts it rested on.
 */
#include "pipeline/PipelineError.h"

#include "core/ElementNames.h"
#include "core/QorLog.h"
#include "qor/GstRef.h"
#include "streaming/StreamingOutputs.h"

namespace korr::qor {
namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

PipelineErrorInfo PipelineErrorInfo::fromMessage(GstMessage* message) {
  PipelineErrorInfo info;
  if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return info;
  gst::ErrorRef error;
  gst::CharsRef debug;
  // Parsing hands over a newly allocated error and debug string, so what is kept is copied into
  // std::string fields that outlive them.
  gst_message_parse_error(message, error.out(), debug.out());
  if (GST_MESSAGE_SRC(message)) info.elementName = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
  if (debug) info.debugText = debug.get();
  if (error) {
    if (error->message) info.messageText = error->message;
    info.code = error->code;
    info.domain = error->domain;
    if (const gchar* name = g_quark_to_string(error->domain)) info.domainName = name;
  }
  return info;
}

QorStatus classifyStreamingError(const PipelineErrorInfo& info) {
  return classifyStreamingErrorTexts(info.debugText, info.messageText);
}

QorStatus classifyPipelineError(const PipelineErrorInfo& info) {
  QorStatus code;
  const std::string& name = info.elementName;
  if (name == names::videoCaptureElement) {
    static const char prefix[] = "Failed to prepare capture object with given configuration, monitor-index:";
    // The -1 test must come first, because its text also contains the shorter prefix below:
    // "monitor-index: -1" means InvalidWindow, "monitor-index: 3" falls through to
    // InvalidScreenIndex.
    if (contains(info.messageText, "Failed to prepare capture object with given configuration, monitor-index: -1"))
      code = status::InvalidWindow;
    else if (contains(info.messageText, prefix)) code = status::InvalidScreenIndex;
    else code = status::VideoCaptureError;
  } else if (name == names::videoEncodingElement) {
    code = status::VideoEncodingError;
  } else if (name == names::audioCaptureElement) {
    code = status::AudioCaptureError;
  } else if (name == names::audioEncodingElement) {
    code = status::AudioEncodingError;
  } else if (name == names::streamingOutElement) {
    code = classifyStreamingError(info);
  } else {
    // Also reached with an empty name, as a message without a source object leaves it.
    code = status::PipelineFatalError;
  }
  QOR_LOG() << "QorStatus = " << code << ", errorMsg = " << info.messageText << ", error domain = " << info.domainName
            << " (" << info.code << "), debug msg = " << info.debugText;
  return code;
}

}  // namespace korr::qor
