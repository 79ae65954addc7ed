/*
 * Checks how a Pipeline turns its configured sources, encoders and output into one GStreamer
 * launch text, and which error codes and status texts come out when building or running goes
 * wrong. Most tests go through assemble(), which configures a pipeline but leaves buildPipeline()
 * to the caller, since several tests look at the result of that call. Text checks stop after the
 * build, while the rebuild and error tests also start the pipeline, and those must stop it again.
 * Errors at run time are not provoked in real devices: postError() puts a message on a named
 * element, and the test then waits for the pipeline to react.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "PipelineTestKit.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;
using namespace pipelinetest;
using qortest::LogCapture;

namespace {

// The element registration runs once for the suite, before its first test, because the launch
// texts name elements such as qorvideoscale that the parser must already know when a pipeline is
// built.
class Assembly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerEngineElements(); }
};

// Nothing has to listen on this address: the tests that use it build the pipeline and never start
// it.
std::shared_ptr<cStreamingCfg> rtmpOutput() {
  auto rtmp = std::make_shared<cStreamingRtmpCfg>();
  rtmp->setUrl("rtmp://127.0.0.1:1935/live/key");
  return rtmp;
}

// Filled by position as {video, audio, output, audioEncoding}, so the order of the fields matters
// to the callers. Leaving out the last one gives a fresh AAC encoding for each Parts, and with
// audio false it is not used at all.
struct Parts {
  bool video, audio;
  std::shared_ptr<cStreamingCfg> output;
  std::shared_ptr<cEncodingAudioCfg> audioEncoding = std::make_shared<cEncodingAudioAacCfg>();
};

// A branch that is switched off gets neither source nor encoding, so the pipeline sees it as not
// configured. The configuration objects are shared with the caller, not cloned here.
std::unique_ptr<Pipeline> assemble(const Parts& parts) {
  auto pipeline = std::make_unique<Pipeline>();
  if (parts.video) {
    pipeline->setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
    pipeline->setVideoEncoding(std::make_shared<cEncodingVideoH264Cfg>());
  }
  if (parts.audio) {
    pipeline->setAudioCapture(std::make_shared<cCaptureAudioTestSrc>());
    pipeline->setAudioEncoding(parts.audioEncoding);
  }
  pipeline->setStreaming(parts.output);
  return pipeline;
}

}  // namespace

// The joins between the five fragments: " ! " inside a branch, one space
// before the audio branch, which ends with the output's audio join beside a
// video branch and with the output's sink text alone.
TEST_F(Assembly, JoinedDescriptions) {
  cCaptureVideoTestSrc video;
  cCaptureAudioTestSrc audio;
  cEncodingVideoH264Cfg h264;
  cEncodingAudioAacCfg aac;
  cStreamingFakeCfg fake;
  auto rtmp = rtmpOutput();
  // The expected texts are put together from the fragments' own descriptions, so this test checks
  // the joins and not the wording. It relies on separately made default objects describing
  // themselves alike, as the ones in the pipelines are other instances.
  const std::string v = video.getDescription() + " ! " + h264.getDescription();
  const std::string a = audio.getDescription() + " ! " + aac.getDescription();
  struct Case {
    const char* what;
    Parts parts;
    std::string expected;
  } cases[] = {
      {"video only", {true, false, std::make_shared<cStreamingFakeCfg>()}, v + " ! " + fake.getDescription()},
      {"audio only", {false, true, std::make_shared<cStreamingFakeCfg>()}, " " + a + " ! " + fake.getDescription()},
      {"both to RTMP", {true, true, rtmp}, v + " ! " + rtmp->getDescription() + " " + a + " ! muxer."},
      {"both to the measuring sink",
       {true, true, std::make_shared<cStreamingFakeCfg>()},
       v + " ! " + fake.getDescription() + " " + a + " ! fakesink"},
  };
  for (auto& c : cases) {
    auto pipeline = assemble(c.parts);
    EXPECT_TRUE(pipeline->buildPipeline()) << c.what << ": " << pipeline->getLaunchDescription();
    // With video and audio to RTMP the text ends in " ! muxer.", which links the audio branch to
    // the element the RTMP output has named muxer. Audio alone keeps its leading space although no
    // video text stands before it.
    EXPECT_EQ(pipeline->getLaunchDescription(), c.expected) << c.what;
    EXPECT_EQ(pipeline->errorCode, 0) << c.what;
  }
}

// The whole text once, literally, so that a change in any fragment shows.
TEST_F(Assembly, VideoAndAudioToRtmpLiterally) {
  auto pipeline = assemble({true, true, rtmpOutput()});
  ASSERT_TRUE(pipeline->buildPipeline());
  EXPECT_EQ(pipeline->getLaunchDescription(),
            "videotestsrc is-live=true pattern=ball name=video-capture-element ! identity "
            "name=video-capture-identity ! videoconvert ! queue max-size-buffers=3 max-size-bytes=0 "
            "leaky=downstream name=video-capture-queue-out ! qorvideoscale n-threads=4 max-width=3840 "
            "max-height=2160 ! videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! queue ! "
            "videorate drop-only=0 name=video-rate-element ! video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1 ! "
            "openh264enc bitrate=5000000 gop-size=30 complexity=0 rate-control=bitrate slice-mode=n-slices "
            "multi-thread=4 num-slices=4 name=video-encoding-element ! h264parse config-interval=-1 ! identity "
            "name=video-encoding-identity-out ! queue max-size-buffers=3 max-size-bytes=0 leaky=no "
            "name=video-encoding-queue-out ! flvmux streamable=true name=muxer ! rtmp2sink "
            "location=rtmp://127.0.0.1:1935/live/key name=streaming-out-element audiotestsrc is-live=true "
            "wave=ticks apply-tick-ramp=true freq=440 tick-interval=1000000000 volume=0.4 marker-tick-period=5 "
            "sine-periods-per-tick=200 name=audio-capture-element ! identity name=audio-capture-identity ! queue "
            "max-size-buffers=3 max-size-bytes=0 leaky=downstream name=audio-capture-queue-out ! audioresample ! "
            "audioconvert ! audio/x-raw, format=S16LE ! audioconvert ! audiorate name=audio-rate-element ! "
            "fdkaacenc  bitrate=64000 name=audio-encoding-element ! identity name=audio-encoding-identity-out ! "
            "queue max-size-buffers=3 max-size-bytes=0 leaky=no name=audio-encoding-queue-out ! muxer.");
}

TEST_F(Assembly, OpusBecomesDefaultAacOnlyOverRtmp) {
  // Created before the build, because the message about the replaced codec is looked for after it.
  LogCapture log;
  auto opus = std::make_shared<cEncodingAudioOpusCfg>();
  // 96 kbps is set so that a bitrate carried over to the replacement would differ from the AAC
  // default compared below.
  ASSERT_TRUE(opus->setBitrateKbps(96));
  auto overRtmp = assemble({true, true, rtmpOutput(), opus});
  ASSERT_TRUE(overRtmp->buildPipeline());
  // The getter is asked after the build, which has swapped the configured Opus object for an AAC
  // one.
  EXPECT_EQ(overRtmp->getAudioEncoding()->getCodecName(), "aac");
  EXPECT_EQ(overRtmp->getAudioEncoding()->getBitrate(), cEncodingAudioAacCfg().getBitrate());  // nothing carried over
  EXPECT_NE(overRtmp->getLaunchDescription().find("fdkaacenc"), std::string::npos);
  EXPECT_TRUE(log.contains("] RTMP doesn't support opus audio codec, AAC audio codec will be used"));

  auto srt = std::make_shared<cStreamingSrtCfg>();
  srt->setUrl("srt://127.0.0.1:9000?streamid=#!::r=live/x,m=publish");
  auto overSrt = assemble({true, true, srt, std::make_shared<cEncodingAudioOpusCfg>()});
  ASSERT_TRUE(overSrt->buildPipeline()) << overSrt->getLaunchDescription() << "\n" << log.lines().back();
  EXPECT_EQ(overSrt->getAudioEncoding()->getCodecName(), "opus");
}

TEST_F(Assembly, AudioSourceWithoutEncodingGivesNoAudioBranch) {
  // Configured by hand because assemble() sets an audio source and its encoding together and
  // cannot leave one out.
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(std::make_shared<cEncodingVideoH264Cfg>());
  pipeline.setAudioCapture(std::make_shared<cCaptureAudioTestSrc>());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  ASSERT_TRUE(pipeline.buildPipeline());
  EXPECT_FALSE(pipeline.isAudioEnabled());
  EXPECT_EQ(pipeline.getLaunchDescription().find("audio-capture-element"), std::string::npos);
}

TEST_F(Assembly, UrlStatusTextsAndParseErrors) {
  Pipeline none;
  EXPECT_EQ(none.getStreamUrl(), "undefined");
  EXPECT_EQ(none.getStreamingStatusText(), "not-started");
  // 7 stands outside the named states, to reach the fallback text. The pipeline status is set to
  // Running by hand as well, and put back below so that the object is not destroyed while it
  // claims to run.
  none.streamingStatus = static_cast<StreamingStatus>(7);
  none.status = PipelineStatus::Running;
  EXPECT_EQ(none.getStreamingStatusText(), "unknown");
  none.status = PipelineStatus::NotStarted;

  LogCapture log;
  Pipeline broken;
  // The unknown element makes GStreamer's parser reject the text, which gives error code 2. The
  // pipeline without an output further down ends with the same code.
  broken.setVideoCapture(std::make_shared<TextVideoSource>("nosuchelement"));
  broken.setVideoEncoding(std::make_shared<cEncodingVideoH264Cfg>());
  broken.setStreaming(std::make_shared<cStreamingFakeCfg>());
  EXPECT_FALSE(broken.buildPipeline());
  EXPECT_EQ(broken.errorCode, 2);
  EXPECT_TRUE(log.contains("] Error during the pipeline description parsing:"));
  EXPECT_NE(broken.startPipeline(true), 0);  // what a failed parse left is never started

  Pipeline noOutput;
  noOutput.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  noOutput.setVideoEncoding(std::make_shared<cEncodingVideoH264Cfg>());
  EXPECT_FALSE(noOutput.buildPipeline());
  EXPECT_EQ(noOutput.errorCode, 2);
}

TEST_F(Assembly, RebuildReplacesButNotWhileRunning) {
  LogCapture log;
  auto pipeline = assemble({true, false, std::make_shared<cStreamingFakeCfg>()});
  ASSERT_TRUE(pipeline->buildPipeline());
  const std::string created = pipeline->createdAt.get();
  EXPECT_FALSE(created.empty());
  // A second build is accepted as long as the pipeline has not been started, and it is announced
  // in the log.
  ASSERT_TRUE(pipeline->buildPipeline());
  EXPECT_TRUE(log.contains("] A pipeline already exist. This pipeline will be replaced by the new one"));
  ASSERT_EQ(pipeline->startPipeline(true), 0);
  EXPECT_FALSE(pipeline->startedAt.empty());
  EXPECT_FALSE(pipeline->buildPipeline());
  EXPECT_TRUE(log.contains("] Imposible to build a new pipeline. A active pipeline is already running"));
  // The refused build leaves the running pipeline's error code at 0.
  EXPECT_EQ(pipeline->errorCode, 0);
  pipeline->stopPipeline();
  EXPECT_FALSE(pipeline->stoppedAt.empty());
}

namespace {

// Posts an error as if the named element had raised it. The message's source matters as much as
// its text: "device gone" gives 210 from the video capture but 400 from the audio capture.
void postError(Pipeline& pipeline, const char* elementName, const char* text) {
  auto element = pipeline.getElementRef();
  // The lookup returns a new reference, which adopt() takes over so that it is released on return.
  auto child = gst::adopt(gst_bin_get_by_name(GST_BIN(element.get()), elementName));
  // A failed assertion here leaves only this helper; the calling test goes on to its own wait.
  ASSERT_TRUE(child) << elementName;
  auto error = gst::adopt(g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_FAILED, text));
  // The message keeps its own copy of the error, and posting takes ownership of the message, so
  // only the error and the child are left to release here.
  gst_element_post_message(child.get(), gst_message_new_error(GST_OBJECT(child.get()), error.get(), "debug"));
}

}  // namespace

// While running only the capture and the output are classified; anything
// else stays at 400. Each stops the pipeline.
TEST_F(Assembly, ErrorsWhileRunning) {
  struct Case {
    const char* element;
    const char* text;
    int32_t expected;
  } cases[] = {
      {"video-capture-element", "Failed to prepare capture object with given configuration, monitor-index: 4", 201},
      {"video-capture-element", "Failed to prepare capture object with given configuration, monitor-index: -1", 202},
      {"video-capture-element", "device gone", 210},
      {"video-encoding-element", "encoder broke", 400},
      {"audio-capture-element", "device gone", 400},
      {"streaming-out-element", "Failed to connect", 102},
      // A lost connection by its text, from an output that never delivered
      // a byte (this one has no server at all): never reached.
      {"streaming-out-element", "Failed to write to SRT socket: Error on SRT socket: Connection timeout", 102},
      {"streaming-out-element", "Failed to write to SRT socket: Connection does not exist", 102},
  };
  // A new pipeline for each case, since the previous one has ended in the error state and holds
  // its code.
  for (auto& c : cases) {
    auto pipeline = assemble({true, true, std::make_shared<cStreamingFakeCfg>()});
    ASSERT_TRUE(pipeline->buildPipeline());
    ASSERT_EQ(pipeline->startPipeline(true), 0);
    // The error must arrive in the running state, as that is the classification under test.
    ASSERT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
    postError(*pipeline, c.element, c.text);
    // The retry handler clears running before the base handling marks the
    // error, so wait for both.
    EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning() && pipeline->getStatus() == PipelineStatus::Error; }))
        << c.element;
    // For the capture the text decides: monitor-index 4 gives 201, -1 gives 202, and other text
    // 210. The connection texts give 102 because the fake output has delivered nothing;
    // SrtReceiverLostOrNeverReached expects 103 once bytes have gone out.
    EXPECT_EQ(pipeline->errorCode, c.expected) << c.element << ": " << c.text;
    EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Error);
    EXPECT_EQ(pipeline->getStreamingStatus(), StreamingStatus::Error);
    pipeline->stopPipeline();
  }
}
