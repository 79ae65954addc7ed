#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "PipelineTestKit.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;
using namespace pipelinetest;
using namespace std::chrono_literals;
using qortest::LogCapture;

namespace {

// Hands out a given number of buffers of a fixed size, then nothing.
class Feed : public cCaptureAutoAppSrc {
 public:
  Feed(size_t bytes, int count) : bytes(bytes), left(count) {}
  GstBuffer* getNextBuffer() override {
    served++;
    if (left <= 0) return nullptr;
    --left;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_memset(buffer, 0, 0x40, bytes);
    return buffer;
  }
  bool hasEnded() override { return left <= 0; }
  std::atomic<int> served{0};

 private:
  size_t bytes;
  std::atomic<int> left;
};

class VideoFeed : public cCaptureVideoAppSrc, public Feed {
 public:
  explicit VideoFeed(int count) : Feed(64 * 48 * 3, count) {}
  std::string getSourceElement() override { return "appsrc is-live=true format=time"; }
  int32_t getWidth() override { return 64; }
  int32_t getHeight() override { return 48; }
  int32_t getFramerateNumerator() override { return 30000; }
  int32_t getFramerateDenominator() override { return 1001; }
  int32_t getPixelAspectRatioNumerator() override { return 1; }
  int32_t getPixelAspectRatioDenominator() override { return 1; }
  bool isAutoTimestamp() override { return false; }
};

class AudioFeed : public cCaptureAudioAppSrc, public Feed {
 public:
  explicit AudioFeed(int count) : Feed(1024 * 2 * 2, count) { rate = 48000; }
  std::string getSourceElement() override { return "appsrc is-live=true format=time"; }
  bool isAutoTimestamp() override { return false; }
};

// Times of the buffers leaving an appsrc.
struct Stamps {
  std::mutex mutex;
  std::vector<std::pair<GstClockTime, GstClockTime>> seen;
  void watch(Pipeline& pipeline, const char* name) {
    auto element = pipeline.getElementRef();
    auto appsrc = gst::adopt(gst_bin_get_by_name(GST_BIN(element.get()), name));
    auto pad = gst::adopt(gst_element_get_static_pad(appsrc.get(), "src"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer self) {
          auto* stamps = static_cast<Stamps*>(self);
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          std::lock_guard lock(stamps->mutex);
          stamps->seen.emplace_back(GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::pair<GstClockTime, GstClockTime> at(size_t i) {
    std::lock_guard lock(mutex);
    return seen.at(i);
  }
};

class AppFed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerEngineElements(); }

  std::shared_ptr<cEncodingVideoH264Cfg> h264() {
    auto encoding = std::make_shared<cEncodingVideoH264Cfg>();
    encoding->setBitrate(300);
    return encoding;
  }
};

}  // namespace

TEST_F(AppFed, VideoAndAudioTimesFollowTheirRates) {
  auto video = std::make_shared<VideoFeed>(1000);
  auto audio = std::make_shared<AudioFeed>(1000);
  Pipeline pipeline;
  pipeline.setVideoCapture(video);
  pipeline.setVideoEncoding(h264());
  pipeline.setAudioCapture(audio);
  pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline()) << pipeline.getLaunchDescription();
  Stamps videoStamps, audioStamps;
  videoStamps.watch(pipeline, "video-capture-element");
  audioStamps.watch(pipeline, "audio-capture-element");
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  ASSERT_TRUE(waitUntil([&] { return videoStamps.size() >= 5 && audioStamps.size() >= 5; }));
  EXPECT_TRUE(pipeline.isRunning()) << pipeline.errorCode;
  pipeline.stopPipeline();

  EXPECT_EQ(videoStamps.at(0).first, 0u);
  EXPECT_EQ(videoStamps.at(3).first, 100100000u);
  EXPECT_EQ(videoStamps.at(3).second, 33366666u);
  EXPECT_EQ(audioStamps.at(2).first, 42666666u);
  EXPECT_EQ(audioStamps.at(2).second, 21333333u);
}

// No frame is taken from the source while the appsrc has enough.
TEST_F(AppFed, EnoughDataHoldsTheVideoSource) {
  auto video = std::make_shared<VideoFeed>(100000);
  Pipeline pipeline;
  pipeline.setVideoCapture(video);
  pipeline.setVideoEncoding(h264());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  ASSERT_TRUE(pipeline.buildPipeline());
  // Each pass of the pushing thread that finds capture off says so: a line
  // that comes after a change tells that the thread has seen it, however
  // slowly the machine runs it.
  LogCapture log;
  const auto passWithCaptureOff = [&] {
    log.clear();
    return log.waitFor("pipeline is not ready to capture video frame", 30000ms);
  };
  // The pushing thread alone, without the framework's own signals.
  ASSERT_TRUE(pipeline.startVideoPushing());
  EXPECT_FALSE(pipeline.startVideoPushing());
  ASSERT_TRUE(passWithCaptureOff());
  EXPECT_EQ(video->served, 0);
  Pipeline::onVideoNeedData(nullptr, 0, &pipeline);
  EXPECT_TRUE(waitUntil([&] { return video->served >= 3; }));
  Pipeline::onVideoEnoughData(nullptr, &pipeline);
  // A pass that began before the signal may still take its frame.
  ASSERT_TRUE(passWithCaptureOff());
  const int held = video->served;
  ASSERT_TRUE(passWithCaptureOff());
  ASSERT_TRUE(passWithCaptureOff());
  EXPECT_EQ(video->served, held);
  EXPECT_TRUE(pipeline.stopVideoPushing());
  EXPECT_FALSE(pipeline.stopVideoPushing());
}

// The pushing threads' lines carry the element's kept name, the appsrc
// signal lines the pipeline's name (the web API's id once it is set).
TEST_F(AppFed, LogLinesNameThePipelineByTheirKind) {
  auto video = std::make_shared<VideoFeed>(100000);
  Pipeline pipeline;
  pipeline.setVideoCapture(video);
  pipeline.setVideoEncoding(h264());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  ASSERT_TRUE(pipeline.buildPipeline());
  const std::string kept = "[" + pipeline.getName() + "] ";
  pipeline.setName("api-7");
  LogCapture log;
  ASSERT_TRUE(pipeline.startVideoPushing());
  EXPECT_TRUE(log.waitFor("pipeline is not ready to capture video frame", 30000ms));
  Pipeline::onVideoNeedData(nullptr, 0, &pipeline);
  Pipeline::onVideoEnoughData(nullptr, &pipeline);
  ASSERT_TRUE(pipeline.stopVideoPushing());
  const std::pair<std::string, std::string> cases[] = {
      {"Start video pushing thread (auto)", kept}, {"pipeline is not ready to capture video frame", kept},
      {"Enable Video capture", "[api-7] "},        {"Disabled Video capture", "[api-7] "},
      {"Stop video pushing thread (auto)", kept},
  };
  const auto lines = log.lines();
  for (auto& [text, prefix] : cases) {
    size_t all = 0, exact = 0;
    for (auto& line : lines) {
      all += line.find(text) != std::string::npos;
      exact += line == prefix + text;
    }
    EXPECT_GT(all, 0u) << text;
    EXPECT_EQ(all, exact) << text;
  }
}

TEST_F(AppFed, ExhaustedVideoEndsThePipelineWith210) {
  LogCapture log;
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<VideoFeed>(10));
  pipeline.setVideoEncoding(h264());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  // The retry handler clears running before the base handling sets the
  // error status: read the status once the loop is over.
  EXPECT_TRUE(log.waitFor("Pipeline loop ended", 30000ms));
  EXPECT_FALSE(pipeline.isRunning());
  EXPECT_EQ(pipeline.errorCode, 210);
  EXPECT_EQ(pipeline.getStatus(), PipelineStatus::Error);
  EXPECT_TRUE(log.contains("Couldn't retrieve video data."));
  pipeline.stopPipeline();
}

// The end of the audio feed must not end a pipeline whose video goes on.
TEST_F(AppFed, ExhaustedAudioLeavesVideoRunning) {
  auto video = std::make_shared<VideoFeed>(100000);
  Pipeline pipeline;
  pipeline.setVideoCapture(video);
  pipeline.setVideoEncoding(h264());
  pipeline.setAudioCapture(std::make_shared<AudioFeed>(5));
  pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  ASSERT_TRUE(waitUntil([&] { return pipeline.hasSourceEnded(); }));
  // Half a second of video at its pace after the audio's end: an end that
  // took the pipeline with it would have stopped the video by then.
  const int before = video->served;
  EXPECT_TRUE(waitUntil([&] { return video->served >= before + 15 || !pipeline.isRunning(); }));
  EXPECT_TRUE(pipeline.isRunning());
  EXPECT_EQ(pipeline.errorCode, 0);
  EXPECT_GE(video->served, before + 15);
  pipeline.stopPipeline();
}

TEST_F(AppFed, EngineSourcesStartNoPushingThread) {
  LogCapture log;
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(h264());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  EXPECT_FALSE(pipeline.stopVideoPushing());
  EXPECT_TRUE(pipeline.replay());
  pipeline.stopPipeline();
  EXPECT_FALSE(log.contains("pushing thread"));
}

// Stops and drops while the pushing threads run: for the sanitizer builds.
TEST_F(AppFed, StopAndDropWhilePushing) {
  for (int i = 0; i < 20; ++i) {
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->setVideoCapture(std::make_shared<VideoFeed>(100000));
    pipeline->setVideoEncoding(h264());
    pipeline->setAudioCapture(std::make_shared<AudioFeed>(100000));
    pipeline->setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
    pipeline->setStreaming(std::make_shared<cStreamingFakeCfg>());
    pipeline->setPrintStats(false);
    ASSERT_TRUE(pipeline->buildPipeline());
    ASSERT_EQ(pipeline->startPipeline(i % 2 == 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + i * 5));
    if (i % 3) pipeline->stopPipeline();
  }
}

// Whoever else holds the appsrc after the pipeline is gone (a metric, a
// caller of getElementRef) can still see it emit; the handlers that point at
// the pipeline must be gone with it.
TEST_F(AppFed, TeardownDisconnectsTheAppSourceSignals) {
  auto pipeline = std::make_unique<Pipeline>();
  pipeline->setVideoCapture(std::make_shared<VideoFeed>(10));
  pipeline->setVideoEncoding(h264());
  pipeline->setStreaming(std::make_shared<cStreamingFakeCfg>());
  ASSERT_TRUE(pipeline->buildPipeline());
  auto element = pipeline->getElementRef();
  auto appsrc = gst::adopt(gst_bin_get_by_name(GST_BIN(element.get()), "video-capture-element"));
  ASSERT_TRUE(appsrc);
  for (const char* name : {"need-data", "enough-data"}) {
    EXPECT_TRUE(
        g_signal_has_handler_pending(appsrc.get(), g_signal_lookup(name, G_OBJECT_TYPE(appsrc.get())), 0, FALSE))
        << name;
  }
  pipeline.reset();
  for (const char* name : {"need-data", "enough-data"}) {
    EXPECT_FALSE(
        g_signal_has_handler_pending(appsrc.get(), g_signal_lookup(name, G_OBJECT_TYPE(appsrc.get())), 0, FALSE))
        << name;
  }
  g_signal_emit_by_name(appsrc.get(), "need-data", 4096u);  // reaches nothing that is gone
  g_signal_emit_by_name(appsrc.get(), "enough-data");
}
