// The stream servers the engine's streaming tests rely on, checked with plain
// launch descriptions so that a fault in a fixture is told apart from one in
// the engine.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "qortest/Process.h"
#include "qortest/ReceivedMedia.h"
#include "qortest/StreamServers.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wait.h"

using namespace qortest;
using namespace std::chrono_literals;

namespace {

const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
    "openh264enc gop-size=30 ! h264parse config-interval=-1 ! ";
const std::string kAac = "audiotestsrc is-live=true ! audioconvert ! audioresample ! voaacenc ! aacparse ! ";

// Streams until the server has received that much (a loaded machine may
// take many seconds to get there) and stops; answers whether it got there
// without error.
bool streamUntil(const std::string& description, const std::function<bool()>& received) {
  TestLaunchPipeline pipeline(description);
  if (!pipeline.buildPipeline() || pipeline.startPipeline(true) != 0) return false;
  const bool arrived = waitUntil([&] { return received() || !pipeline.isRunning(); }, 30000ms, 20ms) && received();
  const bool ranThrough = pipeline.isRunning();
  pipeline.stopPipeline();
  return arrived && ranThrough && pipeline.errorCode == 0 && pipeline.getStatus() != korr::qor::PipelineStatus::Error;
}

// About a second of the small test stream.
std::function<bool()> fileHolds(const std::string& path) {
  return [path] { return readFile(path).size() > 20000; };
}

// The streams ffprobe finds once the server has written them out (nginx
// closes its recording a moment after the publisher has gone).
std::vector<std::string> probedOnceThere(const std::string& path, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  waitUntil([&] { return (found = probeStreams(path)) == expected; }, 20000ms, 100ms);
  return found;
}

}  // namespace

TEST(StreamServers, RtmpRecordsWhatIsPublished) {
  RtmpServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  ASSERT_TRUE(
      streamUntil(kH264 + "queue ! mux. " + kAac +
                      "queue ! mux. flvmux name=mux streamable=true ! rtmp2sink location=" + server.url("fixture"),
                  fileHolds(server.recording("fixture"))))
      << server.log();
  const std::vector<std::string> expected = {"video:h264", "audio:aac"};
  EXPECT_EQ(probedOnceThere(server.recording("fixture"), expected), expected) << server.log();
}

TEST(StreamServers, SrtListenerReceives) {
  SrtListener listener;
  ASSERT_TRUE(listener.ok()) << listener.log();
  ASSERT_TRUE(streamUntil(kH264 + "mpegtsmux ! srtsink uri=" + listener.url(), fileHolds(listener.received())))
      << listener.log();
  const std::vector<std::string> expected = {"video:h264"};
  EXPECT_EQ(probedOnceThere(listener.received(), expected), expected) << listener.log();
}

TEST(StreamServers, RtspAcceptsRecord) {
  RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  ASSERT_TRUE(streamUntil(kH264 + "rtspclientsink location=" + server.url(), fileHolds(server.received())))
      << server.log();
  const std::vector<std::string> expected = {"video:h264"};
  EXPECT_EQ(probedOnceThere(server.received(), expected), expected) << server.log();
}

// Audio beside the video, linked as the engine links them: both reach the file, and the
// pictures (some tens by the time the file holds that much) decode at the
// size sent.
TEST(StreamServers, RtspRecordsVideoBesideAudio) {
  const struct {
    const char* name;
    RtspRecordServer::Audio audio;
    std::string encoder;
    const char* codec;
  } cases[] = {{"aac", RtspRecordServer::Audio::Aac, "voaacenc", "aac"},
               {"opus", RtspRecordServer::Audio::Opus, "opusenc", "opus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtspRecordServer server;
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string audio = "audiotestsrc is-live=true ! audioconvert ! audioresample ! " + c.encoder + " ! ";
    ASSERT_TRUE(streamUntil(kH264 + "rtspclientsink name=out location=" + server.url(c.audio) + " " + audio + "out.",
                            [&] { return readFile(server.received()).size() > 60000; }))
        << server.log();
    DecodedMedia media;
    waitUntil([&] { return (media = decodeMedia(server.received())).pictures >= 10; }, 20000ms, 100ms);
    EXPECT_GE(media.pictures, 10) << media.summary();
    EXPECT_EQ(media.pictureSizes, (std::map<std::pair<int, int>, int>{{{320, 240}, media.pictures}}))
        << media.summary();
    EXPECT_EQ(media.audioCodec, c.codec) << media.summary();
    EXPECT_GT(media.audioFrames, 0) << media.summary();
  }
}

// A recording its mount does not take (Opus where AAC is taken) fails at
// its announcement, where it would otherwise go on and write nothing.
TEST(StreamServers, RtspRefusesStreamsItsMountDoesNotTake) {
  RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  TestLaunchPipeline pipeline(kH264 + "rtspclientsink name=out location=" + server.url(RtspRecordServer::Audio::Aac) +
                              " audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! out.");
  ASSERT_TRUE(pipeline.buildPipeline());
  pipeline.startPipeline(false);
  EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms, 20ms)) << server.log();
  pipeline.stopPipeline();
  EXPECT_EQ(pipeline.getStatus(), korr::qor::PipelineStatus::Error);
  EXPECT_NE(server.log().find("refused a recording on /record-aac: it announced OPUS H264"), std::string::npos)
      << server.log();
  EXPECT_EQ(readFile(server.received()), "");
}

TEST(Process, RunsAndReportsExitCodeOutputAndTimeout) {
  auto result = runProcess({"sh", "-c", "echo out; echo err >&2; exit 300"});
  EXPECT_EQ(result.exitCode, 300 & 0xFF);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  // Killed at its timeout: ended long before the minute it would sleep.
  auto slow = runProcess({"sleep", "60"}, {.timeout = 200ms});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_LT(slow.wallTime, 30000ms);
  auto env = runProcess({"sh", "-c", "echo ${QOR_X}-${HOME:-none}"}, {.env = {{"QOR_X", "1"}, {"HOME", ""}}});
  EXPECT_EQ(env.out, "1-none\n");
}
