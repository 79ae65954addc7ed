// The stream servers the engine's streaming tests rely on, checked with plain
// launch descriptions so that a fault in a fixture is told apart from one in
// the engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"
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

// The streams a recording announces must be those its mount takes, in order
// (Opus where AAC is taken would otherwise be accepted and written as
// nothing): any other announcement is answered 415. Sent as the engine's
// RTSP sink announces them, over a raw connection.
TEST(StreamServers, RtspTakesOnlyTheStreamsOfItsMount) {
  RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  using Audio = RtspRecordServer::Audio;
  const struct {
    Audio mount;
    std::vector<std::string> streams;  // "media encoding/clock rate"
    const char* answer;
  } cases[] = {
      {Audio::None, {"video H264/90000"}, "RTSP/1.0 200 OK"},
      {Audio::Aac, {"audio MP4A-LATM/44100/2", "video H264/90000"}, "RTSP/1.0 200 OK"},
      {Audio::Opus, {"audio OPUS/48000/2", "video H264/90000"}, "RTSP/1.0 200 OK"},
      {Audio::Aac, {"audio OPUS/48000/2", "video H264/90000"}, "RTSP/1.0 415 Unsupported Media Type"},
      {Audio::Opus, {"audio MP4A-LATM/44100/2", "video H264/90000"}, "RTSP/1.0 415 Unsupported Media Type"},
      {Audio::Aac, {"video H264/90000"}, "RTSP/1.0 415 Unsupported Media Type"},
      {Audio::None, {"audio OPUS/48000/2", "video H264/90000"}, "RTSP/1.0 415 Unsupported Media Type"},
      {Audio::Opus, {"video H264/90000", "audio OPUS/48000/2"}, "RTSP/1.0 415 Unsupported Media Type"},
  };
  for (const auto& c : cases) {
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=recording\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    for (size_t i = 0; i < c.streams.size(); ++i) {
      const std::string& stream = c.streams[i];
      const std::string type = std::to_string(96 + i);
      sdp += "m=" + stream.substr(0, stream.find(' ')) + " 0 RTP/AVP " + type + "\r\na=rtpmap:" + type + " " +
             stream.substr(stream.find(' ') + 1) + "\r\na=control:stream=" + std::to_string(i) + "\r\n";
    }
    const std::string url = server.url(c.mount);
    SCOPED_TRACE(url + "\n" + sdp);
    const int connection = connectLoopback(server.port());
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(sendAll(connection, "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n" +
                                        "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp));
    // The server keeps the connection: read until the answer's head is whole.
    std::string answer;
    waitUntil([&] { return (answer += readUntilClosed(connection, 50ms)).find("\r\n\r\n") != std::string::npos; },
              20000ms, 0ms);
    close(connection);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.answer) << server.log();
  }
  EXPECT_NE(
      server.log().find("refused a recording on /record-aac: it announced OPUS H264, the mount takes MP4A-LATM H264"),
      std::string::npos)
      << server.log();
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
