#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "PipelineTestKit.h"
#include "metrics/QorStatsFormat.h"
#include "qortest/LogCapture.h"
#include "qortest/StreamServers.h"

using namespace korr::qor;
using namespace pipelinetest;
using namespace std::chrono_literals;
using qortest::LogCapture;

namespace {

class Measurement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerEngineElements(); }
};

std::shared_ptr<cEncodingVideoH264Cfg> smallH264() {
  auto h264 = std::make_shared<cEncodingVideoH264Cfg>();
  h264->setResolution(320, 240);
  h264->setBitrate(800);
  return h264;
}

struct Samples {
  std::mutex mutex;
  std::vector<cCaptureAndStreamingSampleStats> all;
  void attach(Pipeline& pipeline) {
    pipeline.setSampleCallback([this](cCaptureAndStreamingSampleStats sample) {
      std::lock_guard lock(mutex);
      all.push_back(sample);
    });
  }
  std::vector<cCaptureAndStreamingSampleStats> get() {
    std::lock_guard lock(mutex);
    return all;
  }
};

// Whether the samples so far show the stream going out: a second measured
// after the first, some bitrate sent, frames captured and encoded.
bool streamed(const std::vector<cCaptureAndStreamingSampleStats>& samples) {
  if (samples.size() < 2) return false;
  bool sent = false;
  for (auto& sample : samples) sent = sent || sample.getStreamingKbps() > 0;
  return sent && samples.back().getEncodeFps() > 0 && samples.back().getCaptureFps() > 0;
}

// Streams the test pattern (and tone) to an output until the samples show
// it streamed (a loaded machine may take many seconds to get there) and
// answers the samples of the run.
std::vector<cCaptureAndStreamingSampleStats> stream(Pipeline& pipeline, std::shared_ptr<cStreamingCfg> output,
                                                    bool withAudio) {
  Samples samples;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(smallH264());
  if (withAudio) {
    pipeline.setAudioCapture(std::make_shared<cCaptureAudioTestSrc>());
    pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  }
  pipeline.setStreaming(output);
  pipeline.setPrintStats(false);
  samples.attach(pipeline);
  EXPECT_TRUE(pipeline.buildPipeline()) << pipeline.getLaunchDescription();
  EXPECT_EQ(pipeline.startPipeline(true), 0);
  waitUntil([&] { return streamed(samples.get()) || !pipeline.isRunning(); }, 30000ms, 50ms);
  EXPECT_TRUE(pipeline.isRunning()) << "error code " << pipeline.errorCode;
  pipeline.stopPipeline();
  return samples.get();
}

// What the receiver has, once it has written it out: nginx finishes its
// recording a moment after the publisher has gone.
std::vector<std::string> probedOnceThere(const std::string& path, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  waitUntil([&] { return (found = qortest::probeStreams(path)) == expected; }, 20000ms, 100ms);
  return found;
}

void expectStreamed(const std::vector<cCaptureAndStreamingSampleStats>& samples) {
  ASSERT_GE(samples.size(), 2u);
  bool sent = false;
  for (auto& sample : samples) sent = sent || sample.getStreamingKbps() > 0;
  EXPECT_TRUE(sent) << "the streaming bitrate never rose above 0";
  EXPECT_GT(samples.back().getEncodeFps(), 0);
  EXPECT_GT(samples.back().getCaptureFps(), 0);
}

}  // namespace

TEST_F(Measurement, RtmpWithAudioToTheServer) {
  qortest::RtmpServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto rtmp = std::make_shared<cStreamingRtmpCfg>();
  rtmp->setUrl(server.url("engine"));
  Pipeline pipeline;
  auto samples = stream(pipeline, rtmp, true);
  expectStreamed(samples);
  EXPECT_GT(pipeline.streamingMetric->getTotalBytes(), 10000u);
  const std::vector<std::string> expected = {"video:h264", "audio:aac"};
  EXPECT_EQ(probedOnceThere(server.recording("engine"), expected), expected) << server.log();
}

TEST_F(Measurement, RtspToTheServer) {
  qortest::RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  auto rtsp = std::make_shared<cStreamingRtspCfg>();
  rtsp->setUrl(server.url());
  Pipeline pipeline;
  Samples early;
  // Before any session the metric has nothing to read.
  {
    Pipeline idle;
    idle.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
    idle.setVideoEncoding(smallH264());
    auto unused = std::make_shared<cStreamingRtspCfg>();
    unused->setUrl(server.url());
    idle.setStreaming(unused);
    ASSERT_TRUE(idle.buildPipeline());
    int64_t kbps = 0;
    EXPECT_TRUE(idle.getStreamingBitrate(kbps));
    EXPECT_EQ(kbps, -1);
    EXPECT_FALSE(idle.streamingMetric->update());
    idle.getStreamingBitrate(kbps);
    EXPECT_EQ(kbps, -1);
  }
  auto samples = stream(pipeline, rtsp, false);
  expectStreamed(samples);
  const std::vector<std::string> expected = {"video:h264"};
  EXPECT_EQ(probedOnceThere(server.received(), expected), expected) << server.log();
}

TEST_F(Measurement, SrtToTheListener) {
  qortest::SrtListener listener;
  ASSERT_TRUE(listener.ok()) << listener.log();
  auto srt = std::make_shared<cStreamingSrtCfg>();
  ASSERT_TRUE(srt->setUrl(listener.url() + "?streamid=#!::r=live/engine,m=publish"));
  Pipeline pipeline;
  auto samples = stream(pipeline, srt, false);
  expectStreamed(samples);
  auto metric = std::dynamic_pointer_cast<cMetricStreamingSrt>(pipeline.streamingMetric);
  ASSERT_TRUE(metric);
  EXPECT_GT(metric->bytesSent, 0u);
  EXPECT_NE(metric->negotiatedLatencyMs, 0);
  EXPECT_NE(metric->rttMs, 0.0);
  const std::vector<std::string> expected = {"video:h264"};
  EXPECT_EQ(probedOnceThere(listener.received(), expected), expected) << listener.log();
}

// An SRT receiver lost mid-stream and one never reached can post the same
// kind of text: what the output had delivered tells them apart, also once
// the lost connection has taken the sink's own count with it.
TEST_F(Measurement, SrtReceiverLostOrNeverReached) {
  for (const bool reached : {true, false}) {
    SCOPED_TRACE(reached ? "receiver lost" : "receiver never there");
    auto listener = reached ? std::make_unique<qortest::SrtListener>() : nullptr;
    auto closed = reached
                      ? nullptr
                      : std::make_unique<qortest::HeldLoopbackPort>(true, qortest::HeldLoopbackPort::Answer::Closed);
    const std::string url = listener ? listener->url() : "srt://127.0.0.1:" + std::to_string(closed->port());
    auto srt = std::make_shared<cStreamingSrtCfg>();
    ASSERT_TRUE(srt->setUrl(url + "?streamid=#!::r=live/engine,m=publish"));
    Pipeline pipeline;
    pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
    pipeline.setVideoEncoding(smallH264());
    pipeline.setStreaming(srt);
    pipeline.setPrintStats(false);
    ASSERT_TRUE(pipeline.buildPipeline());
    LogCapture log;
    ASSERT_EQ(pipeline.startPipeline(true), 0);
    if (listener) {
      ASSERT_TRUE(waitUntil([&] { return qortest::readFile(listener->received()).size() > 20000; }, 30000ms));
      listener->kill();
    }
    EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 40000ms));
    std::string said;
    for (const std::string& line : log.lines())
      if (line.find("QorStatus = ") != std::string::npos) said += line + "\n";
    EXPECT_EQ(pipeline.errorCode, reached ? 103 : 102) << said;
    EXPECT_EQ(pipeline.getDeliveredBytes() > 0, reached) << pipeline.getDeliveredBytes();
    pipeline.stopPipeline();
  }
}

// Audio that runs ahead of the live video reads as drift. (A timestamp
// offset on a live tone does not move the position the source reports.)
TEST_F(Measurement, AudioAheadOfVideoRaisesTheDriftAlert) {
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(smallH264());
  // About one and a half times real time: 1024 samples every 15 ms.
  pipeline.setAudioCapture(std::make_shared<TextAudioSource>("audiotestsrc ! identity sleep-time=15000"));
  pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  pipeline.setStreaming(std::make_shared<cStreamingFakeCfg>());
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  LogCapture log;
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  // The drift only grows: a loaded machine gets there later, never not at all.
  EXPECT_TRUE(log.waitFor("Bad streaming conditions: Audio Video drift, ", 30000ms)) << pipeline.getAvDrift();
  EXPECT_TRUE(waitUntil([&] { return pipeline.getStreamingStatus() == StreamingStatus::Bad; }, 20000ms));
  pipeline.stopPipeline();
}

// A one-buffer capture queue in front of an output that cannot keep up.
TEST_F(Measurement, FullQueuesRaiseTheirAlerts) {
  Pipeline pipeline;
  auto video = std::make_shared<cCaptureVideoTestSrc>();
  video->setQueueBuffers(1);
  pipeline.setVideoCapture(video);
  pipeline.setVideoEncoding(smallH264());
  pipeline.setStreaming(std::make_shared<TextOutput>(
      "identity sleep-time=300000 name=streaming-out-element ! fakesink sync=false", "fakesink"));
  pipeline.setPrintStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  LogCapture log;
  ASSERT_EQ(pipeline.startPipeline(true), 0);
  EXPECT_TRUE(log.waitFor("Bad streaming conditions: ", 30000ms));
  EXPECT_TRUE(waitUntil([&] { return pipeline.isQueueOverflow() && pipeline.isVideoEncoderTooSlow(); }, 20000ms));
  EXPECT_EQ(pipeline.getStreamingStatus(), StreamingStatus::Bad);
  // The tick sets the flags before it logs the line that names them.
  EXPECT_TRUE(log.waitFor("Video encoder too slow, ", 20000ms));
  EXPECT_TRUE(log.waitFor("Buffer queue overflowing, Please check network state or try different config", 20000ms));
  pipeline.stopPipeline();
}

// The web API turns metrics on after the build: the snapshot's queues are
// off and nothing is bound, which must not read as full queues.
TEST_F(Measurement, SnapshotWithLateMetricsStaysGood) {
  qortest::TempDir dir;
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(std::make_shared<cEncodingVideoJpegCfg>());
  pipeline.setStreaming(std::make_shared<cStreamingFileCfg>(dir.file("shot.jpg")));
  EXPECT_FALSE(pipeline.isMetricsEnabled());
  ASSERT_TRUE(pipeline.buildPipeline());
  pipeline.setMetricsEnabled(true);
  pipeline.setPrintStats(false);
  LogCapture log;
  // What a tick computes while the snapshot plays (it ends with its one
  // frame before the first tick could run).
  pipeline.status = PipelineStatus::Running;
  pipeline.updateStatistics();
  EXPECT_EQ(pipeline.getStreamingStatus(), StreamingStatus::Good);
  EXPECT_FALSE(pipeline.isQueueOverflow());
  EXPECT_FALSE(log.contains("Bad streaming conditions"));
  pipeline.status = PipelineStatus::NotStarted;

  ASSERT_EQ(pipeline.startPipeline(true), 0);
  EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms));
  pipeline.stopPipeline();
  EXPECT_EQ(pipeline.errorCode, 0);
  auto jpeg = qortest::readFile(dir.file("shot.jpg"));
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
}

// What a folder holds, by name.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The picture is written beside the path and takes its place only once it is
// whole: a snapshot stopped before its picture leaves what was there, and
// one that completes replaces it (through a link, the file the link names).
TEST_F(Measurement, SnapshotTakesThePathOnlyWithAWholePicture) {
  qortest::TempDir dir;
  dir.write("shot.jpg", "earlier picture");
  std::filesystem::create_symlink("shot.jpg", dir.file("link.jpg"));
  const auto snapshot = [&](std::shared_ptr<cCaptureVideoSrc> source, const std::string& path, bool complete) {
    Pipeline pipeline;
    pipeline.setVideoCapture(std::move(source));
    pipeline.setVideoEncoding(std::make_shared<cEncodingVideoJpegCfg>());
    auto output = std::make_shared<cStreamingFileCfg>(path);
    pipeline.setStreaming(output);
    ASSERT_TRUE(pipeline.buildPipeline());
    ASSERT_EQ(pipeline.startPipeline(true), 0);
    if (complete) {
      ASSERT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms));
    } else {
      EXPECT_TRUE(waitUntil([&] { return namesIn(dir.path()).size() == 3u; }, 20000ms, 20ms))
          << "no part file beside the path";
      ASSERT_TRUE(pipeline.isRunning());
    }
    pipeline.stopPipeline();
    EXPECT_EQ(pipeline.errorCode, 0);
    EXPECT_FALSE(std::filesystem::exists(output->getPartPath())) << output->getPartPath();
  };

  // Nothing gets past the valve: the picture never comes.
  snapshot(std::make_shared<TextVideoSource>("videotestsrc is-live=true ! valve drop=true"), dir.file("shot.jpg"),
           false);
  EXPECT_EQ(qortest::readFile(dir.file("shot.jpg")), "earlier picture");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"shot.jpg", "link.jpg"}));

  snapshot(std::make_shared<cCaptureVideoTestSrc>(), dir.file("link.jpg"), true);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.jpg")));
  const std::string jpeg = qortest::readFile(dir.file("shot.jpg"));
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"shot.jpg", "link.jpg"}));
}

// A snapshot of the test pattern at the path, built.
void buildSnapshot(Pipeline& pipeline, const std::string& path) {
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(std::make_shared<cEncodingVideoJpegCfg>());
  pipeline.setStreaming(std::make_shared<cStreamingFileCfg>(path));
  EXPECT_TRUE(pipeline.buildPipeline());
}

// A whole snapshot of the test pattern at the path; answers the start's status.
int32_t snapshotTo(const std::string& path) {
  Pipeline pipeline;
  buildSnapshot(pipeline, path);
  const int32_t started = pipeline.startPipeline(true);
  EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms));
  pipeline.stopPipeline();
  EXPECT_EQ(pipeline.errorCode, 0);
  return started;
}

void expectJpeg(const std::string& path) {
  EXPECT_FALSE(std::filesystem::is_symlink(path)) << path;
  const std::string jpeg = qortest::readFile(path);
  ASSERT_GE(jpeg.size(), 4u) << path;
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
}

// A picture that does not reach its path is a failed output, never a
// success: a path that became a folder before the picture was whole (the
// rename into place fails), and a path whose folder is missing (no file can
// be made beside it). Names up to the longest a folder takes do reach it.
TEST_F(Measurement, SnapshotThatDoesNotReachItsPathFailsWith100) {
  {
    SCOPED_TRACE("the rename into place fails");
    qortest::TempDir dir;
    Pipeline pipeline;
    buildSnapshot(pipeline, dir.file("shot.jpg"));
    ASSERT_EQ(mkdir(dir.file("shot.jpg").c_str(), 0700), 0);
    dir.write("shot.jpg/kept.txt", "kept");
    EXPECT_EQ(pipeline.startPipeline(true), 0);
    EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms));
    pipeline.stopPipeline();
    EXPECT_EQ(pipeline.errorCode, 100);
    EXPECT_EQ(pipeline.getStreamingStatus(), StreamingStatus::Error);
    EXPECT_EQ(qortest::readFile(dir.file("shot.jpg/kept.txt")), "kept");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"shot.jpg"})) << "a part file was left";
  }
  {
    SCOPED_TRACE("the folder is missing");
    qortest::TempDir dir;
    Pipeline pipeline;
    buildSnapshot(pipeline, dir.file("gone/shot.jpg"));
    EXPECT_EQ(pipeline.startPipeline(true), status::StreamingError);
    pipeline.stopPipeline();
    EXPECT_EQ(pipeline.errorCode, status::StreamingError);
    EXPECT_TRUE(namesIn(dir.path()).empty());
  }
  for (const size_t length : {232u, 233u, 250u, 255u}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    qortest::TempDir dir;
    const std::string name = std::string(length - 4, 'n') + ".jpg";
    EXPECT_EQ(snapshotTo(dir.file(name)), 0);
    expectJpeg(dir.file(name));
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{name}));
  }
  // A stem cut short is cut on a character's first byte.
  const std::string accented = std::string(231, 'n') + "\xC3\xA9" + std::string(22, 'n');
  EXPECT_EQ(cStreamingFileCfg::partNameStem(accented), std::string(231, 'n'));
}

// Whoever can write the folder may plant a link (to a file of the engine's
// user) or a FIFO under the name of the picture's file to be: a name that
// can be foreseen is never used, and nothing there is opened, followed,
// moved or removed. Planted: every name that the process id and a start
// counter could give.
TEST_F(Measurement, SnapshotOpensNothingPlantedBesideThePath) {
  for (const bool fifos : {false, true}) {
    SCOPED_TRACE(fifos ? "FIFOs" : "links");
    qortest::TempDir dir;
    dir.write("victim.txt", "no picture");
    std::vector<std::string> planted;
    for (int start = 1; start <= 64; ++start) {
      const std::string name =
          dir.file(".shot.jpg." + std::to_string(getpid()) + "-" + std::to_string(start) + ".part");
      if (fifos) {
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
      } else {
        std::filesystem::create_symlink(dir.file("victim.txt"), name);
      }
      planted.push_back(name);
    }

    Pipeline pipeline;
    buildSnapshot(pipeline, dir.file("shot.jpg"));
    auto started = std::async(std::launch::async, [&] { return pipeline.startPipeline(true); });
    // A start that opened a FIFO would wait for a reader for ever: past a
    // generous ceiling it gets readers that drain them, so the test ends.
    std::atomic<bool> draining{false};
    std::thread drain;
    if (started.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the start waits in a FIFO planted beside the path";
      draining = true;
      drain = std::thread([&] {
        std::vector<int> readers;
        for (const auto& name : planted) readers.push_back(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        char chunk[4096];
        while (draining) {
          for (int fd : readers)
            while (fd >= 0 && read(fd, chunk, sizeof chunk) > 0) {}
          std::this_thread::sleep_for(10ms);
        }
        for (int fd : readers)
          if (fd >= 0) close(fd);
      });
    }
    EXPECT_EQ(started.get(), 0);
    EXPECT_TRUE(waitUntil([&] { return !pipeline.isRunning(); }, 30000ms));
    pipeline.stopPipeline();
    draining = false;
    if (drain.joinable()) drain.join();

    expectJpeg(dir.file("shot.jpg"));
    EXPECT_TRUE(qortest::readFile(dir.file("victim.txt")) == "no picture") << "written through a planted link";
    for (const auto& name : planted) {
      struct stat info {};
      EXPECT_TRUE(lstat(name.c_str(), &info) == 0 && (fifos ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode)))
          << name << " was moved or removed";
    }
    EXPECT_EQ(namesIn(dir.path()).size(), planted.size() + 2) << "a part file was left";
  }
}

// A picture that replaces a file takes that file's permission bits (through
// a link, those of the file the link names): a private picture stays
// private. A new one gets what a plain create gives under the umask, and so
// does one that replaces a file of another user's (who may have left it for
// anyone to write, to rewrite the picture later), unless that user owns the
// folder too. Files of other users are made as root.
TEST_F(Measurement, SnapshotKeepsThePermissionBitsOfTheFileItReplaces) {
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kOther = 65533;
  const uid_t self = geteuid();
  qortest::TempDir dir;
  const auto statOf = [](const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) info.st_mode = 01000u;
    return info;
  };
  // "shared" is sticky and anyone may write it, as /tmp; "theirs" is a
  // folder of another user's that anyone may write too.
  for (const char* folder : {"shared", "theirs"}) {
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file(folder).c_str(), 01777), 0);
  }
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
  } existing[] = {{"private.jpg", 0600, self},
                  {"shared.jpg", 0604, self},
                  {"odd.jpg", 0750, self},
                  {"planted.jpg", 0666, kNobody},
                  {"shared/planted.jpg", 0666, kNobody},
                  {"shared/mine.jpg", 0604, self},
                  {"theirs/own.jpg", 0666, kOther},
                  {"theirs/planted.jpg", 0666, kNobody}};
  const bool asRoot = self == 0;
  for (const auto& file : existing) {
    if (file.owner != self && !asRoot) continue;
    dir.write(file.name, "earlier picture");
    ASSERT_EQ(chmod(dir.file(file.name).c_str(), file.mode), 0);
    if (file.owner != self) {
      ASSERT_EQ(chown(dir.file(file.name).c_str(), file.owner, file.owner), 0);
    }
  }
  if (asRoot) {
    ASSERT_EQ(chown(dir.file("theirs").c_str(), kOther, kOther), 0);
  }
  std::filesystem::create_symlink("private.jpg", dir.file("link.jpg"));
  std::filesystem::create_symlink("planted.jpg", dir.file("link-to-planted.jpg"));
  const mode_t umaskBefore = umask(027);
  const struct {
    const char* path;
    const char* file;
    mode_t expected;
    bool needsRoot;
  } cases[] = {{"private.jpg", "private.jpg", 0600, false},
               {"shared.jpg", "shared.jpg", 0604, false},
               {"odd.jpg", "odd.jpg", 0750, false},
               {"link.jpg", "private.jpg", 0600, false},
               {"new.jpg", "new.jpg", 0640, false},
               {"shared/mine.jpg", "shared/mine.jpg", 0604, false},
               {"planted.jpg", "planted.jpg", 0640, true},
               {"link-to-planted.jpg", "planted.jpg", 0640, true},
               {"shared/planted.jpg", "shared/planted.jpg", 0640, true},
               {"theirs/own.jpg", "theirs/own.jpg", 0666, true},
               {"theirs/planted.jpg", "theirs/planted.jpg", 0640, true}};
  for (const auto& c : cases) {
    if (c.needsRoot && !asRoot) continue;
    SCOPED_TRACE(c.path);
    EXPECT_EQ(snapshotTo(dir.file(c.path)), 0);
    expectJpeg(dir.file(c.file));
    const struct stat picture = statOf(dir.file(c.file));
    EXPECT_EQ(picture.st_mode & 0777, c.expected);
    // The picture is a file of the engine's user, whoever left the one it replaced.
    EXPECT_EQ(picture.st_uid, self);
  }
  umask(umaskBefore);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.jpg")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link-to-planted.jpg")));
}

// Without its folder no file can be made beside the path: the start fails
// in the output, and nothing is written anywhere else.
TEST(StatisticsFormat, ClockAndSecondsInMinute) {
  const std::pair<uint64_t, const char*> clocks[] = {
      {3725450000000ull, "1:02:05.45"},          {0, "0:00:00.00"},
      {125070000000ull, "0:02:05.07"},           {~0ull, "99:99:99.99"},
      {90000ull * 1000000000ull, "25:00:00.00"}, {999999999ull, "0:00:00.99"},
  };
  for (auto& [ns, text] : clocks) EXPECT_EQ(formatClockTime(ns), text) << ns;
  EXPECT_FLOAT_EQ(formatSecondsInMinute(125300000000ull), 5.3f);
  EXPECT_EQ(formatSecondsInMinute(~0ull), 0.0f);
  EXPECT_EQ(static_cast<double>(formatSecondsInMinute(125070000000ull)), static_cast<double>(5.07f));
}

namespace {

std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

}  // namespace

TEST_F(Measurement, JsonStatisticsForAudioOnlyAndSrt) {
  Pipeline pipeline;
  pipeline.setAudioCapture(std::make_shared<cCaptureAudioTestSrc>());
  pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  auto srt = std::make_shared<cStreamingSrtCfg>();
  ASSERT_TRUE(srt->setUrl("srt://127.0.0.1:9?streamid=#!::r=live/x,m=publish"));
  pipeline.setStreaming(srt);
  ASSERT_TRUE(pipeline.buildPipeline());

  // Nothing is written while the streaming status is 0.
  pipeline.buildStatisticsJson();
  EXPECT_EQ(pipeline.getStatsText(), "");

  pipeline.streamingStatus = StreamingStatus::Good;
  pipeline.pipelinePosition = 125070000000;
  pipeline.buildStatisticsJson();
  const std::string text = pipeline.getStatsText();
  auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document.dump(), text);  // compact, keys sorted
  auto& stats = document["stats"];
  EXPECT_EQ(keysOf(stats), (std::set<std::string>{"alerts", "audio", "pipeline", "stream", "time"}));
  EXPECT_EQ(keysOf(stats["stream"]), (std::set<std::string>{"outputBitrateKbps", "totalkBytesOut"}));
  EXPECT_EQ(stats["stream"]["outputBitrateKbps"], -1);
  EXPECT_EQ(keysOf(stats["audio"]),
            (std::set<std::string>{"captureTime", "encodingTime", "outputQueueTime", "encoderQueueBufferLevel",
                                   "encoderQueueBufferMax", "encoderQueueTimeLevel", "encoderQueueTimeMax",
                                   "streamerQueueBufferLevel", "streamerQueueBufferMax", "streamerQueueTimeLevel",
                                   "streamerQueueTimeMax", "nbCapturedSamples", "nbDroppedSamples", "nbSamples"}));
  EXPECT_NE(text.find("\"runningTime\":5.070000171661377"), std::string::npos) << text;
  EXPECT_LT(text.find("\"alerts\""), text.find("\"audio\""));  // sorted keys
}

TEST_F(Measurement, PlainStatisticsDriftLineAndSrtLines) {
  Pipeline pipeline;
  pipeline.setVideoCapture(std::make_shared<cCaptureVideoTestSrc>());
  pipeline.setVideoEncoding(smallH264());
  pipeline.setAudioCapture(std::make_shared<cCaptureAudioTestSrc>());
  pipeline.setAudioEncoding(std::make_shared<cEncodingAudioAacCfg>());
  auto srt = std::make_shared<cStreamingSrtCfg>();
  ASSERT_TRUE(srt->setUrl("srt://127.0.0.1:9?streamid=#!::r=live/x,m=publish"));
  pipeline.setStreaming(srt);
  pipeline.setJsonStats(false);
  ASSERT_TRUE(pipeline.buildPipeline());
  pipeline.videoEncodingQueuePosition = 1000000000;
  pipeline.audioEncodingQueuePosition = 650000000;
  pipeline.avDrift = -350000000;
  pipeline.pipelinePosition = 125070000000;
  pipeline.buildStatisticsText();
  const std::string text = pipeline.getStatsText();
  EXPECT_NE(text.find("\trunning time:\t\tpipeline       [0:02:05.07]"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t\t\tA/V Drift:     [A-0:00:00.35]"), std::string::npos) << text;
  EXPECT_NE(text.find("\tStreaming:\t\ttotal-kBytes-out [0], bitrate [-1] kbps\n\tSRT:\t\t\tRTT: [0] ms"),
            std::string::npos)
      << text;

  // With the video queue at 0 there is no drift line.
  pipeline.videoEncodingQueuePosition = 0;
  pipeline.buildStatisticsText();
  EXPECT_EQ(pipeline.getStatsText().find("A/V Drift"), std::string::npos);

  pipeline.setMetricsEnabled(false);
  const std::string before = pipeline.getStatsText();
  pipeline.pipelinePosition = 0;
  pipeline.buildStatisticsText();
  EXPECT_EQ(pipeline.getStatsText(), before);  // metrics off: left alone
}
