/*
 * Turns a GStreamer error message into one engine status. fromMessage copies the texts, the code
 * and the source element's name out of the message, classifyPipelineError picks the status by that
 * name, and classifyStreamingError refines it for the streaming output. The decisions compare
 * literal text, so a renamed element or a reworded plugin error silently falls back to a more
 * general status.
 */
#include "core/PipelineError.h"

#include "core/QorLog.h"

namespace korr::qor {
namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

PipelineErrorInfo PipelineErrorInfo::fromMessage(GstMessage* message) {
  PipelineErrorInfo info;
  if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return info;
  GError* error = nullptr;
  gchar* debug = nullptr;
  // Both results belong to this function and are freed below, after info has its own copies;
  // either free accepts null.
  gst_message_parse_error(message, &error, &debug);
  if (GST_MESSAGE_SRC(message)) info.elementName = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
  if (debug) info.debugText = debug;
  if (error) {
    if (error->message) info.messageText = error->message;
    info.code = error->code;
    info.domain = error->domain;
    if (const gchar* name = g_quark_to_string(error->domain)) info.domainName = name;
  }
  g_clear_error(&error);
  g_free(debug);
  return info;
}

// The first match wins, so the order matters: a debug text holding both "Failed to connect" and
// "domain g-io-error-quark" gives ConnectFailed, not StreamDataFailed.
QorStatus classifyStreamingError(const PipelineErrorInfo& info) {
  if (contains(info.debugText, "No valid RTSP URL was provided")) return status::InvalidStreamingUrl;
  if (contains(info.debugText, "Failed to connect")) return status::ConnectFailed;
  if (contains(info.debugText, "Could not receive message")) return status::StreamDataFailed;
  if (contains(info.debugText, "Could not send message")) return status::StreamDataFailed;
  if (contains(info.messageText, "Failed to connect")) return status::ConnectFailed;
  if (contains(info.debugText, "domain g-io-error-quark")) return status::StreamDataFailed;
  if (contains(info.messageText, "Failed to write to SRT socket: Connection does not exist"))
    return status::ConnectFailed;
  return status::StreamingError;
}

QorStatus classifyPipelineError(const PipelineErrorInfo& info) {
  QorStatus code;
  const std::string& name = info.elementName;
  if (name == "video-capture-element") {
    static const char prefix[] = "Failed to prepare capture object with given configuration, monitor-index:";
    // Must be tested before the shorter prefix, which also matches this text: index -1 gives
    // InvalidWindow, while index 7 fails here and gives InvalidScreenIndex.
    if (contains(info.messageText, "Failed to prepare capture object with given configuration, monitor-index: -1"))
      code = status::InvalidWindow;
    else if (contains(info.messageText, prefix))
      code = status::InvalidScreenIndex;
    else
      code = status::VideoCaptureError;
  } else if (name == "video-encoding-element") {
    code = status::VideoEncodingError;
  } else if (name == "audio-capture-element") {
    code = status::AudioCaptureError;
  } else if (name == "audio-encoding-element") {
    code = status::AudioEncodingError;
  } else if (name == "streaming-out-element") {
    code = classifyStreamingError(info);
  } else {
    // Errors from elements without a branch of their own, such as the muxer or a queue, end here.
    code = status::PipelineFatalError;
  }
  QOR_LOG() << "QorStatus = " << code << ", errorMsg = " << info.messageText << ", error domain = " << info.domainName
            << " (" << info.code << "), debug msg = " << info.debugText;
  return code;
}

}  // namespace korr::qor
