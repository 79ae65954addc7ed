/*
 * Checks how a GStreamer error, reduced to element name, message text and debug text, becomes a
 * numeric status code. Two tables feed hand-built infos to classifyPipelineError, one with minimal
 * texts that fix the order of its rules and one with full texts from real outputs. Another test
 * checks how fromMessage fills such an info from a bus message. The last one starts real pipelines
 * with a refusing source and expects the same codes from startPipeline and errorCode.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "pipeline/PipelineError.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wait.h"

using namespace korr::qor;

namespace {

// Fills only the three texts and leaves code, domain and domainName at their defaults. Rows that
// concern an error domain therefore carry its name inside the debug text.
PipelineErrorInfo info(const char* element, const char* message, const char* debug) {
  PipelineErrorInfo i;
  i.elementName = element;
  i.messageText = message;
  i.debugText = debug;
  return i;
}

// Ends at the colon so that each row appends its own index, leading space included: " -1" gives
// 202 and " 3" gives 201. The lower-case copy in the table falls to 210, which shows that letter
// case counts.
const char kPrepare[] = "Failed to prepare capture object with given configuration, monitor-index:";

}  // namespace

// The streaming rows with two matching texts fix the precedence. In the debug text the RTSP URL
// rule (101) beats "Failed to connect" (102), which beats a failed send or receive (103). Those
// come before "Failed to connect" in the message (102), which in turn beats the g-io-error-quark
// domain (103). So a message "Failed to connect" gives 103 with debug "Could not send message",
// but 102 with only the domain there. With no match the result is 100.
TEST(ClassifyPipelineError, Table) {
  struct Case {
    std::string element, message, debug;
    QorStatus expected;
  } cases[] = {
      {"video-capture-element", std::string(kPrepare) + " -1", "", 202},
      {"video-capture-element", std::string("x ") + kPrepare + " -1 y", "", 202},
      {"video-capture-element", std::string(kPrepare) + " 3", "", 201},
      {"video-capture-element", std::string(kPrepare) + " -12", "", 202},  // "-1" prefix still matches
      {"video-capture-element", "", std::string(kPrepare) + " 3", 210},    // debug text is not read
      {"video-capture-element", "failed to prepare capture object with given configuration, monitor-index: 1", "", 210},
      {"video-capture-element", "anything", "", 210},
      {"Video-Capture-Element", std::string(kPrepare) + " 3", "", 400},  // names compare case-sensitively
      {"video-capture-element-2", "", "", 400},
      {"video-encoding-element", "", "", 500},
      {"audio-capture-element", "", "", 211},
      {"audio-encoding-element", "", "", 501},
      {"muxer", "Failed to connect", "", 400},
      {"", "", "", 400},
      // streaming: first matching rule wins
      {"streaming-out-element", "", "No valid RTSP URL was provided; Failed to connect", 101},
      {"streaming-out-element", "", "Failed to connect; Could not receive message", 102},
      {"streaming-out-element", "", "Could not receive message", 103},
      {"streaming-out-element", "Failed to connect", "Could not send message", 103},
      {"streaming-out-element", "", "Could not send message domain g-io-error-quark", 103},
      {"streaming-out-element", "Failed to connect", "", 102},
      {"streaming-out-element", "Failed to connect", "domain g-io-error-quark", 102},
      {"streaming-out-element", "x", "domain g-io-error-quark", 103},
      {"streaming-out-element", "Failed to write to SRT socket: Connection does not exist", "", 103},
      {"streaming-out-element", "Failed to write to SRT socket: other", "", 103},
      {"streaming-out-element", "Failed to write to SRT: other", "", 100},
      {"streaming-out-element", "failed to connect", "could not send message", 100},
      {"streaming-out-element", "", "", 100},
  };
  for (auto& c : cases) {
    auto i = info(c.element.c_str(), c.message.c_str(), c.debug.c_str());
    // Rows have no label here, so the three input texts are printed to identify the one that
    // failed.
    EXPECT_EQ(classifyPipelineError(i), c.expected) << c.element << " | " << c.message << " | " << c.debug;
  }
}

// What this framework's output elements really post (collected from runs
// against closed ports, listeners that never answer and receivers killed
// mid-stream), and the code each must give.
TEST(ClassifyStreamingError, TextsTheOutputsReallyPost) {
  // Ends in a newline because rows append the domain line to it. The domain alone does not decide:
  // with g-io-error-quark in both, "Failed to connect" in the message gives 102 and "Connection
  // error" gives 103.
  const std::string rtmp =
      "../gst/rtmp2/gstrtmp2sink.c(1117): send_connect_error (): "
      "/GstPipeline:pipeline0/GstRtmp2Sink:streaming-out-element:\n";
  // The RTSP messages are generic, so the sentence appended here makes the difference: "Failed to
  // connect" gives 102, "Could not receive message" gives 103.
  const std::string rtsp =
      "../gst/rtsp-sink/gstrtspclientsink.c(2987): gst_rtsp_client_sink_try_send (): "
      "/GstPipeline:pipeline0/GstRTSPClientSink:streaming-out-element:\n";
  // Serves as a complete debug text with nothing appended, so in the rows that use it the message
  // has to decide.
  const std::string srt =
      "../ext/srt/gstsrtsink.c(205): gst_srt_sink_render (): "
      "/GstPipeline:pipeline0/GstSRTSink:streaming-out-element";
  struct Case {
    const char* what;
    std::string message, debug;
    QorStatus expected;
  } cases[] = {
      {"RTMP, port closed", "Connection refused: Could not connect to 127.0.0.1: Connection refused",
       "../gst/rtmp2/gstrtmp2sink.c(1114): send_connect_error (): "
       "/GstPipeline:pipeline0/GstRtmp2Sink:streaming-out-element",
       102},
      {"RTMP, unknown host",
       "Failed to connect: Error resolving \xE2\x80\x9Cno-such-host.invalid\xE2\x80\x9D: Name or service not known",
       rtmp + "domain g-resolver-error-quark, code 0", 102},
      {"RTMP, listener never answers", "Failed to connect: Socket I/O timed out",
       rtmp + "domain g-io-error-quark, code 24", 102},
      {"RTMP, receiver killed", "Connection error: connection closed remotely",
       "../gst/rtmp2/gstrtmp2sink.c(1085): error_callback (): "
       "/GstPipeline:pipeline0/GstRtmp2Sink:streaming-out-element:\ndomain g-io-error-quark, code 44",
       103},
      {"RTSP, port closed", "Could not open resource for reading and writing.",
       rtsp + "Failed to connect. (Generic error)", 102},
      {"RTSP, listener never answers", "Could not read from resource.",
       rtsp + "Could not receive message. (Timeout while waiting for server response)", 103},
      {"RTSP, receiver killed", "Could not read from resource.", rtsp + "Could not receive message. (System error)",
       103},
      {"RTSP, receiver killed, reconnection refused", "Could not open resource for reading and writing.",
       "../gst/rtsp-sink/gstrtspclientsink.c(2395): gst_rtsp_client_sink_loop_rx (): "
       "/GstPipeline:pipeline0/GstRTSPClientSink:streaming-out-element:\nCould not connect to server. (Generic error)",
       103},
      {"RTSP, receiver gone while sending", "Could not write to resource.",
       rtsp + "Could not send message. (Received end-of-file)", 103},
      // Every text of a write that failed reads as lost; the pipeline gives
      // 102 when nothing was delivered (Measurement.SrtReceiverLostOrNeverReached).
      {"SRT, port closed or listener silent", "Failed to write to SRT socket: Connection does not exist", srt, 103},
      {"SRT, receiver killed", "Failed to write to SRT socket: Error on SRT socket: Unknown or erroneous", srt, 103},
      {"SRT, receiver killed, noticed while sending", "Failed to write to SRT socket: Connection was broken", srt, 103},
      {"SRT, no server, connection timed out", "Failed to write to SRT socket: Error on SRT socket: Connection timeout",
       srt, 103},
      {"SRT, unknown host", "Could not open resource for writing.",
       "../ext/srt/gstsrtsink.c(160): gst_srt_sink_start (): /GstPipeline:pipeline0/GstSRTSink:streaming-out-element:\n"
       "Failed to open SRT: Failed to resolve host 'no-such-host.invalid': Error resolving "
       "\xE2\x80\x9Cno-such-host.invalid\xE2\x80\x9D: Name or service not known",
       102},
  };
  for (auto& c : cases) {
    // The element name is fixed, because the streaming rules apply only to errors from that
    // element.
    EXPECT_EQ(classifyPipelineError(info("streaming-out-element", c.message.c_str(), c.debug.c_str())), c.expected)
        << c.what;
  }
}

TEST(PipelineErrorInfo, FromMessage) {
  // The factory returns a floating reference, while the error and messages below arrive fully
  // owned; hence retain here and adopt there.
  auto element = gst::retain(gst_element_factory_make("fakesrc", "video-capture-element"));
  auto error = gst::adopt(g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "cannot open"));
  // The message takes its own copy of the error, so `error` remains the owner of the original.
  auto message = gst::adopt(gst_message_new_error(GST_OBJECT(element.get()), error.get(), "debug text"));
  PipelineErrorInfo i = PipelineErrorInfo::fromMessage(message.get());
  EXPECT_EQ(i.elementName, "video-capture-element");
  EXPECT_EQ(i.messageText, "cannot open");
  EXPECT_EQ(i.debugText, "debug text");
  // Error codes are numbered separately in each domain, so a code identifies an error only
  // together with its domain.
  EXPECT_EQ(i.code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ(i.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(i.domainName, "gst-resource-error-quark");

  // A message that is not an error must yield an empty info instead of being parsed as one.
  auto eos = gst::adopt(gst_message_new_eos(GST_OBJECT(element.get())));
  PipelineErrorInfo empty = PipelineErrorInfo::fromMessage(eos.get());
  EXPECT_EQ(empty.elementName, "");
  EXPECT_EQ(empty.code, 0);
}

// A capture element that refuses to start gives the classified code, with
// status 2 and no bus thread.
TEST(ClassifyPipelineError, RealRefusedStarts) {
  struct Case {
    std::string element, message, debug;
    QorStatus expected;
  } cases[] = {
      {"video-capture-element", std::string(kPrepare) + " 7", "", 201},
      {"video-capture-element", std::string(kPrepare) + " -1", "", 202},
      {"video-capture-element", "Could not open device", "", 210},
      {"audio-capture-element", "Could not open device", "", 211},
      {"streaming-out-element", "", "Failed to connect", 102},
      {"some-other-name", "x", "", 400},
  };
  for (auto& c : cases) {
    // A synchronous start returns the classified code itself. An asynchronous one returns 0 before
    // the refusal is known, so its code can be read only from errorCode.
    for (bool synchronous : {true, false}) {
      // The texts become quoted properties in a launch description, so spaces survive, but a
      // double quote in a row would end the value early. The element name is unquoted and must not
      // contain spaces.
      qortest::TestLaunchPipeline pipeline("qortestfailsrc name=" + c.element + " message=\"" + c.message +
                                           "\" debug=\"" + c.debug + "\" ! fakesink");
      ASSERT_TRUE(pipeline.buildPipeline());
      int32_t result = pipeline.startPipeline(synchronous);
      if (synchronous) {
        EXPECT_EQ(result, c.expected) << c.element << " " << c.message;
      } else {
        EXPECT_EQ(result, 0);
        // The checks below are valid only once the refusal has been handled, so the asynchronous
        // case waits for it first.
        EXPECT_TRUE(qortest::waitUntil([&] { return !pipeline.isRunning(); }));
      }
      EXPECT_FALSE(pipeline.isRunning());
      EXPECT_EQ(pipeline.errorCode, c.expected) << c.element << " " << c.message;
      EXPECT_EQ(pipeline.getStatus(), PipelineStatus::Error);
      // A refused start has already let go of the element, before any stopPipeline call.
      EXPECT_FALSE(pipeline.getElementRef());
      // Stopping after the failure must be harmless and must not reset the status to NotStarted.
      pipeline.stopPipeline();
      EXPECT_EQ(pipeline.getStatus(), PipelineStatus::Error);
    }
  }
}
