// The stand-in runtime fails where a careless caller would corrupt memory in
// the real one, and gives what its script says.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QorNdiLoader.h"
#include "QorNdiRuntime.h"

namespace {

namespace ndi = korr::qor::platform::ndi;
using namespace std::chrono_literals;

ndi::Sender unpacedSender(const std::string& name) {
  ndi::Sender sender;
  sender.name = name;
  sender.url = "10.0.0.1:5961";
  sender.paced = false;
  return sender;
}

class NdiRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ndi::setScript({});
    ASSERT_TRUE(NDIlib_initialize());
    table = NDIlib_v4_load();
  }
  void TearDown() override { NDIlib_destroy(); }

  QorNdiRecvInstance receiverFor(const char* name) {
    QorNdiRecvSettings settings{};
    settings.source.name = name;
    return table->recv_create_v3(&settings);
  }

  const NDIlib_v4* table = nullptr;
};

TEST_F(NdiRuntime, TheLoadedLibraryIsTheLinkedOne) {
  void* library = korr::qor::platform::loadLibrary(korr::qor::platform::ndiRuntimeLibraryPath(QOR_NDI_RUNTIME_DIR));
  ASSERT_NE(library, nullptr);
  auto load = reinterpret_cast<QorNdiLoadEntry>(korr::qor::platform::findLibraryEntry(library, "NDIlib_v4_load"));
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load(), table);
  korr::qor::platform::unloadLibrary(library);
}

TEST_F(NdiRuntime, InitialiseIsCountedAndAFailingOneMakesNoFinder) {
  const int before = korr::qor::platform::ndiRuntimeUsers();
  ASSERT_TRUE(table->initialize());
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), before + 1);
  table->destroy();
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), before);

  NDIlib_destroy();  // this fixture's own use
  ndi::Script failing;
  failing.initialize = false;
  ndi::setScript(failing);
  EXPECT_FALSE(NDIlib_initialize());
  EXPECT_EQ(NDIlib_find_create_v2(nullptr), nullptr);
  EXPECT_EQ(receiverFor("x"), nullptr);
  NDIlib_destroy();  // must not go below zero
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), 0);
  ndi::setScript({});
  ASSERT_TRUE(NDIlib_initialize());
}

TEST_F(NdiRuntime, FinderSeesSendersAppearAndVanish) {
  ndi::Script script;
  ndi::Sender a = unpacedSender("A (one)");
  a.vanishMs = 300;
  ndi::Sender b = unpacedSender("B (two)");
  b.appearMs = 150;
  script.senders = {a, b};
  ndi::setScript(script);
  QorNdiFinderInstance finder = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(finder, nullptr);
  uint32_t count = 0;
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 0));
  const QorNdiSource* sources = NDIlib_find_get_current_sources(finder, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(sources[0].name, "A (one)");
  EXPECT_STREQ(sources[0].urlAddress, "10.0.0.1:5961");
  EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 20));  // nothing changed yet

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 2000));  // B appears
  NDIlib_find_get_current_sources(finder, &count);
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 2000));  // A vanishes
  sources = NDIlib_find_get_current_sources(finder, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(sources[0].name, "B (two)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // woken by the change, not the time-out
  NDIlib_find_destroy(finder);
}

TEST_F(NdiRuntime, CaptureWaitsAtMostItsTimeOutAndPacesFrames) {
  QorNdiRecvInstance nobody = receiverFor("NOBODY (x)");
  QorNdiVideoFrame video{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(table->recv_capture_v2(nobody, &video, nullptr, nullptr, 60), QOR_NDI_FRAME_NONE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
  table->recv_destroy(nobody);

  ndi::Sender sender = unpacedSender("CAM (1)");
  sender.paced = true;
  ndi::MediaStep step;
  step.rateN = 20;  // 50 ms a frame
  sender.video = {step};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("CAM (1)");
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 1000), QOR_NDI_FRAME_VIDEO);
    EXPECT_EQ(video.timecode, 36000LL * 10000000 + i * 500000LL);
    table->recv_free_video_v2(receiver, &video);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);  // frames 1 to 3 came at their time
  QorNdiRecvPerformance total{}, dropped{};
  table->recv_get_performance(receiver, &total, &dropped);
  EXPECT_EQ(total.videoFrames, 4);
  EXPECT_EQ(dropped.videoFrames, 0);
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, GapsAndFormatStepsFollowTheScript) {
  ndi::Sender sender = unpacedSender("CAM (2)");
  ndi::MediaStep first;
  first.frames = 1;
  ndi::MediaStep gap;
  gap.gapMs = 120;
  ndi::MediaStep second;
  second.fourCC = "BGRX";
  second.width = 64;
  second.height = 16;
  second.metadata = "<x/>";
  sender.video = {first, gap, second};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("CAM (2)");
  QorNdiVideoFrame video{};
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
  EXPECT_EQ(video.fourCC, QOR_NDI_FOURCC('U', 'Y', 'V', 'Y'));
  EXPECT_EQ(video.lineStride, 640);
  table->recv_free_video_v2(receiver, &video);
  EXPECT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 30), QOR_NDI_FRAME_NONE);  // in the gap
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 1000), QOR_NDI_FRAME_VIDEO);
  EXPECT_EQ(video.fourCC, QOR_NDI_FOURCC('B', 'G', 'R', 'X'));
  EXPECT_EQ(video.lineStride, 256);
  EXPECT_STREQ(video.metadata, "<x/>");
  EXPECT_EQ(video.data[3 * 256 + 5], ndi::videoPatternByte(1, 0, 3, 5));
  // The sender's clock ran on through the gap.
  EXPECT_EQ(video.timecode - 36000LL * 10000000, 333333 + 1200000);
  table->recv_free_video_v2(receiver, &video);
  EXPECT_EQ(ndi::outstandingFrames(), 0);
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, AudioConvertsToInterleaved16Bit) {
  ndi::Sender sender = unpacedSender("MIC (1)");
  ndi::MediaStep step;
  step.channels = 3;
  step.samples = 100;
  sender.audio = {step};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("MIC (1)");
  for (int frame = 0; frame < 2; ++frame) {
    QorNdiAudioFrame audio{};
    ASSERT_EQ(table->recv_capture_v2(receiver, nullptr, &audio, nullptr, 100), QOR_NDI_FRAME_AUDIO);
    std::vector<int16_t> out(300);
    QorNdiAudioInterleaved16 interleaved{};
    interleaved.data = out.data();
    table->util_audio_to_interleaved_16s_v2(&audio, &interleaved);
    EXPECT_EQ(interleaved.channels, 3);
    EXPECT_EQ(interleaved.samples, 100);
    for (int s = 0; s < 100; ++s)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out[s * 3 + c], ndi::audioPatternSample(frame * 100 + s, c));
    table->recv_free_audio_v2(receiver, &audio);
  }
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, DestroyReclaimsFramesStillHeld) {
  ndi::Sender sender = unpacedSender("CAM (3)");
  sender.video = {ndi::MediaStep{}};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("CAM (3)");
  QorNdiVideoFrame video{};
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
  const int before = ndi::reclaimedFrames();
  table->recv_destroy(receiver);
  EXPECT_EQ(ndi::reclaimedFrames(), before + 1);
  EXPECT_EQ(ndi::outstandingFrames(), 0);
}

using NdiRuntimeDeathTest = NdiRuntime;

TEST_F(NdiRuntimeDeathTest, MisusedFramesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ndi::Sender sender = unpacedSender("CAM (4)");
  sender.video = {ndi::MediaStep{}};
  ndi::addSender(sender);
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        QorNdiVideoFrame video{};
        table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100);
        table->recv_free_video_v2(receiver, &video);
        table->recv_free_video_v2(receiver, &video);
      },
      "frame freed twice");
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        QorNdiRecvInstance other = receiverFor("CAM (4)");
        QorNdiVideoFrame video{};
        table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100);
        table->recv_free_video_v2(other, &video);
      },
      "another receiver");
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        table->recv_destroy(receiver);
        QorNdiRecvQueue queue{};
        table->recv_get_queue(receiver, &queue);
      },
      "does not exist");
}

TEST(NdiRuntimeScript, JsonFormReadsEveryField) {
  const ndi::Script script = ndi::parseScript(R"js({
    "initialize": false, "version": "abc",
    "senders": [{"name": "H (S)", "url": "u", "appear_ms": 5, "vanish_ms": 9, "paced": false,
                 "video": [{"fourcc": "P216", "width": 32, "height": 18, "rate": "30000/1001", "frames": 3,
                            "stride": 80, "metadata": "<m/>", "timecode": false}, {"gap_ms": 40}],
                 "audio": [{"sample_rate": 44100, "channels": 6, "samples": 512, "timestamp": false}]}]})js");
  EXPECT_FALSE(script.initialize);
  EXPECT_EQ(script.version, "abc");
  ASSERT_EQ(script.senders.size(), 1u);
  const ndi::Sender& s = script.senders[0];
  EXPECT_EQ(s.url, "u");
  EXPECT_EQ(s.appearMs, 5);
  EXPECT_EQ(s.vanishMs, 9);
  EXPECT_FALSE(s.paced);
  ASSERT_EQ(s.video.size(), 2u);
  EXPECT_EQ(s.video[0].fourCC, "P216");
  EXPECT_EQ(s.video[0].rateN, 30000);
  EXPECT_EQ(s.video[0].rateD, 1001);
  EXPECT_EQ(s.video[0].frames, 3);
  EXPECT_EQ(s.video[0].stride, 80);
  EXPECT_EQ(s.video[0].metadata, "<m/>");
  EXPECT_FALSE(s.video[0].timecode);
  EXPECT_EQ(s.video[1].gapMs, 40);
  ASSERT_EQ(s.audio.size(), 1u);
  EXPECT_EQ(s.audio[0].sampleRate, 44100);
  EXPECT_EQ(s.audio[0].channels, 6);
  EXPECT_EQ(s.audio[0].samples, 512);
  EXPECT_FALSE(s.audio[0].timestamp);
  EXPECT_THROW(ndi::parseScript("{\"senders\": [{}]}"), std::exception);
}

}  // namespace
