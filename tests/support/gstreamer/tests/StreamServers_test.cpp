// The stream servers the engine's streaming tests rely on, checked with plain
// launch descriptions so that a fault in a fixture is told apart from one in
// the engine.
#include <gtest/gtest.h>

#include <thread>

#include "qortest/Process.h"
#include "qortest/StreamServers.h"
#include "qortest/TestLaunchPipeline.h"

using namespace qortest;
using namespace std::chrono_literals;

namespace {

const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
    "openh264enc gop-size=30 ! h264parse config-interval=-1 ! ";
const std::string kAac = "audiotestsrc is-live=true ! audioconvert ! audioresample ! voaacenc ! aacparse ! ";

// Streams for a while and stops; answers whether it ran without error.
bool streamFor(const std::string& description, std::chrono::milliseconds duration) {
  TestLaunchPipeline pipeline(description);
  if (!pipeline.buildPipeline() || pipeline.startPipeline(true) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (pipeline.isRunning() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  bool ranThrough = pipeline.isRunning();
  pipeline.stopPipeline();
  return ranThrough && pipeline.errorCode == 0 && pipeline.getStatus() != korr::qor::PipelineStatus::Error;
}

}  // namespace

TEST(StreamServers, RtmpRecordsWhatIsPublished) {
  RtmpServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  ASSERT_TRUE(
      streamFor(kH264 + "queue ! mux. " + kAac +
                    "queue ! mux. flvmux name=mux streamable=true ! rtmp2sink location=" + server.url("fixture"),
                2500ms))
      << server.log();
  std::this_thread::sleep_for(300ms);
  auto streams = probeStreams(server.recording("fixture"));
  EXPECT_EQ(streams, (std::vector<std::string>{"video:h264", "audio:aac"})) << server.log();
}

TEST(StreamServers, SrtListenerReceives) {
  SrtListener listener;
  ASSERT_TRUE(listener.ok()) << listener.log();
  ASSERT_TRUE(streamFor(kH264 + "mpegtsmux ! srtsink uri=" + listener.url(), 2500ms)) << listener.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probeStreams(listener.received()), (std::vector<std::string>{"video:h264"})) << listener.log();
}

TEST(StreamServers, RtspAcceptsRecord) {
  RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  ASSERT_TRUE(streamFor(kH264 + "rtspclientsink location=" + server.url(), 2500ms)) << server.log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probeStreams(server.received()), (std::vector<std::string>{"video:h264"})) << server.log();
}

TEST(Process, RunsAndReportsExitCodeOutputAndTimeout) {
  auto result = runProcess({"sh", "-c", "echo out; echo err >&2; exit 300"});
  EXPECT_EQ(result.exitCode, 300 & 0xFF);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  auto slow = runProcess({"sleep", "5"}, {.timeout = 200ms});
  EXPECT_TRUE(slow.timedOut);
  EXPECT_LT(slow.wallTime, 2000ms);
  auto env = runProcess({"sh", "-c", "echo ${QOR_X}-${HOME:-none}"}, {.env = {{"QOR_X", "1"}, {"HOME", ""}}});
  EXPECT_EQ(env.out, "1-none\n");
}
