/*
 * Checks how an error that a pipeline posts becomes one of the engine's numeric statuses. One test
 * gives classifyPipelineError hand-made texts; another covers the step before it, where
 * PipelineErrorInfo::fromMessage takes those texts out of a GstMessage. The last lets a real
 * launch pipeline fail on start and expects the same codes from its return value and its
 * errorCode. The element name picks the group of rules, and the texts then pick the status within
 * that group.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "core/PipelineError.h"
#include "qortest/TestLaunchPipeline.h"

using namespace korr::qor;

namespace {

// Fills in the three texts and leaves code and domain at their defaults, so the table's results
// rest on element name, message and debug text alone.
PipelineErrorInfo info(const char* element, const char* message, const char* debug) {
  PipelineErrorInfo i;
  i.elementName = element;
  i.messageText = message;
  i.debugText = debug;
  return i;
}

// Ends at the colon without a blank, so each row appends the blank and the index itself; the index
// is what separates 202 from 201.
const char kPrepare[] = "Failed to prepare capture object with given configuration, monitor-index:";

}  // namespace

// The streaming rows pin the order of the rules and the field each one reads. "Failed to connect"
// as the message with "Could not send message" as debug text gives 103, yet with "domain
// g-io-error-quark" as debug text it gives 102: the message is looked at after the first phrase
// and before the second.
TEST(ClassifyPipelineError, Table) {
  struct Case {
    std::string element, message, debug;
    QorStatus expected;
  } cases[] = {
      {"video-capture-element", std::string(kPrepare) + " -1", "", 202},
      {"video-capture-element", std::string("x ") + kPrepare + " -1 y", "", 202},
      {"video-capture-element", std::string(kPrepare) + " 3", "", 201},
      {"video-capture-element", std::string(kPrepare) + " -12", "", 202},  // "-1" prefix still matches
      {"video-capture-element", "", std::string(kPrepare) + " 3", 210},     // debug text is not read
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
      {"streaming-out-element", "Failed to write to SRT socket: Connection does not exist", "", 102},
      {"streaming-out-element", "Failed to write to SRT socket: other", "", 100},
      {"streaming-out-element", "failed to connect", "could not send message", 100},
      {"streaming-out-element", "", "", 100},
  };
  for (auto& c : cases) {
    auto i = info(c.element.c_str(), c.message.c_str(), c.debug.c_str());
    EXPECT_EQ(classifyPipelineError(i), c.expected) << c.element << " | " << c.message << " | " << c.debug;
  }
}

TEST(PipelineErrorInfo, FromMessage) {
  GstElement* element = gst_element_factory_make("fakesrc", "video-capture-element");
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "cannot open");
  // The message takes its own copy of the error and its own reference to the element, so the test
  // still has to release both at the end.
  GstMessage* message = gst_message_new_error(GST_OBJECT(element), error, "debug text");
  PipelineErrorInfo i = PipelineErrorInfo::fromMessage(message);
  EXPECT_EQ(i.elementName, "video-capture-element");
  EXPECT_EQ(i.messageText, "cannot open");
  EXPECT_EQ(i.debugText, "debug text");
  EXPECT_EQ(i.code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ(i.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(i.domainName, "gst-resource-error-quark");
  gst_message_unref(message);

  // An end-of-stream message carries no error to parse, so the info must come back empty with code
  // 0.
  GstMessage* eos = gst_message_new_eos(GST_OBJECT(element));
  PipelineErrorInfo empty = PipelineErrorInfo::fromMessage(eos);
  EXPECT_EQ(empty.elementName, "");
  EXPECT_EQ(empty.code, 0);
  gst_message_unref(eos);
  g_error_free(error);
  // No bin ever took the element, so its first reference is still floating; ref_sink turns it into
  // an owned one, which the unref then releases.
  gst_object_unref(gst_object_ref_sink(element));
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
    // A synchronous start returns the classified code itself. An asynchronous one returns 0 and
    // the code shows up later in errorCode, so both ways must end in the same state.
    for (bool synchronous : {true, false}) {
      qortest::TestLaunchPipeline pipeline("qortestfailsrc name=" + c.element + " message=\"" + c.message +
                                           "\" debug=\"" + c.debug + "\" ! fakesink");
      ASSERT_TRUE(pipeline.buildPipeline());
      int32_t result = pipeline.startPipeline(synchronous);
      if (synchronous) {
        EXPECT_EQ(result, c.expected) << c.element << " " << c.message;
      } else {
        EXPECT_EQ(result, 0);
        // Waits for at most 200 x 10 ms, two seconds, and leaves as soon as the pipeline stops
        // running; a timeout shows in the next check.
        for (int i = 0; i < 200 && pipeline.isRunning(); ++i) g_usleep(10000);
      }
      EXPECT_FALSE(pipeline.isRunning());
      EXPECT_EQ(pipeline.errorCode, c.expected) << c.element << " " << c.message;
      EXPECT_EQ(pipeline.getStatus(), 2);
      // After a failed start no element is handed out any more, in either mode.
      GstElement* element = pipeline.getElementRef();
      EXPECT_EQ(element, nullptr);
      // Stopping after the failure must leave the error status 2 in place.
      pipeline.stopPipeline();
      EXPECT_EQ(pipeline.getStatus(), 2);
    }
  }
}
