// The built engine run as a subprocess in a fresh folder: one table of
// (arguments, files) to (exit code, standard output, standard error), with
// real stream servers behind the streaming cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "qortest/PlantedLinks.h"
#include "qortest/Process.h"
#include "qortest/ReceivedMedia.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"
#include "qortest/Wav.h"

namespace {

using namespace std::chrono_literals;
using qortest::TempDir;

std::string sourceRevision() {
  qortest::ProcessResult git = qortest::runProcess({"git", "-C", QOR_SOURCE_DIR, "rev-parse", "HEAD"});
  return git.exitCode == 0 && git.out.size() >= 8 ? git.out.substr(0, 8) : "00000000";
}

// What a case needs besides the engine: servers to stream to, and where the
// result is to be found afterwards.
// Silent listeners accept (TCP) or receive (UDP) and never answer.
// The RTSP server takes the audio codec its mount is made for.
enum class Server { None, Rtmp, Rtsp, RtspAac, RtspOpus, Srt, ClosedTcp, ClosedUdp, SilentTcp, SilentUdp };

// Every run builds its own plug-in registry first: a fraction of a second
// on an idle machine, ten and more under load. A run that does not end at
// its duration or its failure meets the timeout just after this.
constexpr std::chrono::milliseconds kMaxWall = 60000ms;

struct Case {
  std::string name;
  std::vector<std::string> args;  // "@URL" is replaced by the server's URL, "@DIR/" by the folder
  std::map<std::string, std::string> files;
  int exitCode;
  std::string out;  // regular expression over the whole standard output
  std::string err;  // regular expression searched in standard error; empty: anything
  Server server = Server::None;
  std::vector<std::string> streams;  // what ffprobe must find in the received media
  std::chrono::milliseconds maxWall = kMaxWall;
  std::chrono::milliseconds minWall = 0ms;
  std::string jpeg;                        // a file in the folder that must hold a JPEG image
  bool killServer = false;                 // the receiver dies mid-stream, once it has received some of it
  std::map<std::string, std::string> env;  // added to the engine's environment
  std::vector<std::string> fifos;          // named pipes made in the folder, with no writer
  int runs = 1;                            // a case whose outcome once varied is run several times
};

std::string versionLine() {
  return "Corvant Application version v25\\.06\\.01-21-g" + sourceRevision() + " \\(release build\\)\n";
}

// Standard output of a run that fails inside the pipeline is the pipeline
// class's business; only the exit code is checked there.
const char* kAnything = "[\\s\\S]*";
const char* kSrtStreamId = "?streamid=#!::r=live,m=publish";
// A run whose receiver is killed: start-up on a loaded machine and the
// outage's end on top, still short of the minute the run would last.
constexpr std::chrono::milliseconds kKilledMaxWall = 58000ms;

// Every audio codec the engine offers with every output that takes audio,
// against the real receivers, ffprobe naming the codecs that arrived (RTMP
// carries AAC whatever was asked). A snapshot file takes no audio at all:
// refused, whatever the codec.
std::vector<Case> audioCodecCases() {
  struct Output {
    const char* name;
    Server server;  // with AAC; the RTSP server takes Opus on a mount of its own
    std::string url;
  };
  const Output outputs[] = {{"Rtmp", Server::Rtmp, "@URL"},
                            {"Srt", Server::Srt, std::string("@URL") + kSrtStreamId},
                            {"Rtsp", Server::RtspAac, "@URL"}};
  std::vector<Case> out;
  for (const std::string codec : {"aac", "opus"}) {
    const std::string title = codec == "aac" ? "Aac" : "Opus";
    for (const Output& output : outputs) {
      out.push_back({output.name + ("With" + title),
                     {"--video-source-type=test", "--audio-source-type=test", "--audio-codec=" + codec, "--duration=2",
                      output.url},
                     {},
                     0,
                     "",
                     "",
                     output.server == Server::RtspAac && codec == "opus" ? Server::RtspOpus : output.server,
                     {"video:h264", "audio:" + std::string(output.server == Server::Rtmp ? "aac" : codec)}});
    }
    out.push_back({"FakeWith" + title,
                   {"--video-source-type=test", "--audio-source-type=test", "--audio-codec=" + codec,
                    "--streaming-protocol=fake", "--duration=1"},
                   {},
                   0,
                   "",
                   "^$"});
    out.push_back({"SnapshotWith" + title,
                   {"--streaming-protocol=snapshot", "--snapshot-path=@DIR/shot.jpg", "--audio-source-type=test",
                    "--audio-codec=" + codec},
                   {},
                   3,
                   "",
                   "^$"});
  }
  return out;
}

// Empty names and ids where a source needs one, from the command line and
// from the default configuration, are refused with 3 before anything is
// built; a NUL in the default configuration's line or in a performance test
// case refuses that line whole: the parser says so on standard error for a
// test case, the unused default configuration line only in the log.
std::vector<Case> emptyValueAndNulCases() {
  using namespace std::string_literals;
  const std::string fake = "--streaming-protocol=fake";
  return {
      {"EmptyAudioDeviceId", {"--video-source-type=test", "--audio-source-id=", fake, "--duration=1"}, {}, 3, "", "^$"},
      {"EmptyAudioDeviceIdWithRtmp",
       {"--video-source-type=test", "--audio-source-id=", "--duration=1", "rtmp://127.0.0.1:9/live/x"},
       {},
       3,
       "",
       "^$"},
      {"EmptyCaptureDevicePath",
       {"--video-source-type=input", "--video-source-id=", "--audio-source-id=-1", fake, "--duration=1"},
       {},
       3,
       "",
       "^$"},
      {"EmptyVideoNdiName",
       {"--video-source-type=ndi", "--video-source-id=", "--audio-source-id=-1", fake, "--duration=1"},
       {},
       3,
       "",
       "^$"},
      // An empty name is the name of no process: the whole desktop mix.
      {"EmptyExcludedApplication",
       {"--video-source-type=test", "--exclude-app-audio=", fake, "--duration=1"},
       {},
       0,
       "",
       "^$"},
      {"EmptyAudioIdInDefaultConfig",
       {"--video-source-type=test", fake, "--duration=1"},
       {{"default_config.txt", "--audio-source-id=\n"}},
       3,
       "",
       "^$"},
      {"EmptyNdiNameInDefaultConfig",
       {fake, "--duration=1"},
       {{"default_config.txt", "--video-source-type=ndi --video-source-id= --audio-source-id=-1\n"}},
       3,
       "",
       "^$"},
      // Used, the line would make a one-second run; unused, no URL is given.
      {"NulInDefaultConfigLine",
       {},
       {{"default_config.txt",
         "--video-source-type=test --audio-source-id=-1 --streaming-protocol=fake --duration=1 --bitrate=1\0x\n"s}},
       101,
       "",
       "^$"},
      {"NulInPerformanceTestCase",
       {"--performance-test", fake, "--performance-test-cfg-file=@DIR/suite.cfg"},
       {{"suite.cfg",
         "[general]\nenable-capture-only-test-case=true\n[targets]\nfake=--bitrate=1000\0x\n"
         "[sources]\ntest=--video-source-type=test --audio-source-id=-1\n"s}},
       1,
       kAnything,
       "NUL"},
  };
}

std::vector<Case> cases() {
  const std::string version = versionLine();
  const std::vector<std::string> testPattern = {"--video-source-type=test", "--audio-source-id=-1"};
  auto receiverKilled = [](Case c) {
    c.killServer = true;
    return c;
  };
  auto withoutDisplay = [](Case c) {
    c.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"PULSE_SERVER", ""}, {"XDG_RUNTIME_DIR", ""}};
    return c;
  };
  auto withFifo = [](Case c) {
    c.fifos = {"default_config.txt"};
    return c;
  };
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  return {
      // Command line and dispatch.
      {"Version", {"--version"}, {}, 0, version, "^$"},
      {"VersionWinsOverEveryOtherCommand",
       {"--web-api-mode", "--list-windows", "--performance-test", "--version"},
       {},
       0,
       version,
       "^$"},
      // A suite without targets runs nothing, which is no success; a listing would have said it is not available.
      {"PerformanceTestBeforeListings",
       {"--list-windows", "--list-ndi-sources", "--performance-test", "--streaming-protocol=fake",
        "--performance-test-cfg-file=@DIR/empty.cfg"},
       {{"empty.cfg", "[targets]\n"}},
       1,
       "",
       "^$"},
      {"NdiListingBeforeDeviceListing",
       {"--ndi-supported", "--list-source-devices", "--list-ndi-sources"},
       {},
       0,
       "^\\[\\]\n$",
       "^No NDI source found!\n$"},
      {"WindowListingBeforeNdiCheck",
       {"--web-api-mode", "--ndi-supported", "--list-windows"},
       {},
       0,
       "^\\[\n\n\\]\n$",
       "^$"},
      {"WebApiModeAfterListings",
       {"--web-api-mode", "--list-source-devices", "--list-source-devices-print-format=xml"},
       {},
       255,
       "",
       ""},
      {"UnknownOption",
       {"--no-such-option"},
       {},
       300 & 0xFF,
       "",
       "^Error parsing application arguments: Unknown option --no-such-option\n$"},
      {"OctalLookingBitrate",
       {"--bitrate=08", "--streaming-protocol=fake"},
       {},
       300 & 0xFF,
       "",
       "Error parsing application arguments: .*08.*--bitrate"},
      {"NoUrl", {}, {}, 101, "", "^$"},
      {"HttpUrl", {"http://x"}, {}, 101, "", "^$"},
      {"GstreamerOptionWithoutValue",
       {"--version", "--gst-debug-level"},
       {},
       1,
       "^Could not initialize GStreamer: .*--gst-debug-level.*\n$",
       ""},
      {"SnapshotWithoutPath", {"--streaming-protocol=snapshot", "--audio-source-id=-1"}, {}, 3, "", "^$"},
      {"CaptureCardSource", {"--video-source-type=blackmagic", "--streaming-protocol=fake"}, {}, 3, "", "^$"},
      {"MonitorIdNoNumber", {"--video-source-id=first", "--streaming-protocol=fake"}, {}, 201, "", "^$"},
      {"MonitorIdOutOfRange", {"--video-source-id=99999999999", "--streaming-protocol=fake"}, {}, 201, "", "^$"},
      {"WindowHandleNoNumber",
       {"--video-source-type=window", "--video-source-id=main", "--streaming-protocol=fake"},
       {},
       202,
       "",
       "^$"},
      {"MonitorIndexMissing",
       {"--video-source-id=7", "--streaming-protocol=fake", "--audio-source-id=-1"},
       {},
       201,
       kAnything,
       ""},

      // Pipeline mode to the measuring output.
      {"TestPatternForTwoSeconds",
       with(testPattern, {"--streaming-protocol=fake", "--duration=2"}),
       {},
       0,
       "",
       "^$",
       Server::None,
       {},
       kMaxWall,
       2000ms},
      {"TestPatternAndTestTone",
       {"--video-source-type=test", "--audio-source-type=test", "--streaming-protocol=fake", "--duration=2"},
       {},
       0,
       "",
       "^$",
       Server::None,
       {},
       kMaxWall,
       2000ms},
      {"H265FallsBackToH264",
       with(testPattern, {"--video-codec=h265", "--streaming-protocol=fake", "--duration=1"}),
       {},
       0,
       "",
       "^$",
       Server::None,
       {},
       kMaxWall},
      // Refused before any parse: no framework assertion on standard error.
      {"SnapshotWithDefaultAudio", {"--streaming-protocol=snapshot", "--snapshot-path=@DIR/shot.jpg"}, {}, 3, "", "^$"},
      {"SnapshotWithTestTone",
       {"--streaming-protocol=snapshot", "--snapshot-path=@DIR/shot.jpg", "--audio-source-type=test"},
       {},
       3,
       "",
       "^$"},
      // No display and no sound server: the preview fails with the streaming
      // code instead of crashing or playing into nothing.
      withoutDisplay(
          {"PreviewWithoutDisplay",
           {"--streaming-protocol=play", "--video-source-type=test", "--audio-source-type=test", "--duration=2"},
           {},
           100,
           "",
           ""}),
      withoutDisplay({"VideoPreviewWithoutDisplay",
                      {"--streaming-protocol=play", "--video-source-type=test", "--audio-source-id=-1", "--duration=2"},
                      {},
                      100,
                      "",
                      ""}),
      {"MonitorSnapshot",
       {"--streaming-protocol=snapshot", "--snapshot-path=@DIR/shot.jpg", "--audio-source-id=-1"},
       {},
       0,
       "",
       "^$",
       Server::None,
       {},
       kMaxWall,
       0ms,
       "shot.jpg"},

      // Streaming for real.
      {"Rtmp", with(testPattern, {"--duration=2", "@URL"}), {}, 0, "", "", Server::Rtmp, {"video:h264"}},
      {"RtmpWithAudio",
       {"--video-source-type=test", "--audio-source-type=test", "--duration=2", "@URL"},
       {},
       0,
       "",
       "",
       Server::Rtmp,
       {"video:h264", "audio:aac"}},
      {"Rtsp", with(testPattern, {"--duration=2", "@URL"}), {}, 0, "", "", Server::Rtsp, {"video:h264"}},
      // A URL in one pair of quotes is the URL they hold, once its output is
      // named (its scheme alone, quote and all, names none).
      {"RtmpUrlInQuotes",
       with(testPattern, {"--streaming-protocol=rtmp", "--duration=2", "\"@URL\""}),
       {},
       0,
       "",
       "",
       Server::Rtmp,
       {"video:h264"}},
      {"RtspUrlInQuotes",
       with(testPattern, {"--streaming-protocol=rtsp", "--duration=2", "\"@URL\""}),
       {},
       0,
       "",
       "",
       Server::Rtsp,
       {"video:h264"}},
      {"Srt",
       with(testPattern, {"--duration=2", std::string("@URL") + kSrtStreamId}),
       {},
       0,
       "",
       "",
       Server::Srt,
       {"video:h264"}},
      {"RtmpClosedPort",
       with(testPattern, {"--duration=5", "rtmp://127.0.0.1:@PORT/live/x"}),
       {},
       102,
       kAnything,
       "",
       Server::ClosedTcp},
      {"RtspClosedPort",
       with(testPattern, {"--duration=5", "rtsp://127.0.0.1:@PORT/x"}),
       {},
       102,
       kAnything,
       "",
       Server::ClosedTcp},
      {"SrtClosedPort",
       with(testPattern, {"--duration=5", std::string("srt://127.0.0.1:@PORT") + kSrtStreamId}),
       {},
       102,
       kAnything,
       "",
       Server::ClosedUdp,
       {},
       kMaxWall},
      // A timed run that ends before its stream ever reached the server.
      {"RtmpListenerNeverAnswers",
       with(testPattern, {"--duration=2", "rtmp://127.0.0.1:@PORT/live/x"}),
       {},
       102,
       kAnything,
       "",
       Server::SilentTcp},
      {"RtspListenerNeverAnswers",
       with(testPattern, {"--duration=2", "rtsp://127.0.0.1:@PORT/x"}),
       {},
       102,
       kAnything,
       "",
       Server::SilentTcp},
      {"SrtListenerNeverAnswers",
       with(testPattern, {"--duration=2", std::string("srt://127.0.0.1:@PORT") + kSrtStreamId}),
       {},
       102,
       kAnything,
       "",
       Server::SilentUdp},
      // The receiver dies mid-stream: the run ends with the streaming code
      // within seconds, long before its duration.
      receiverKilled({"RtmpReceiverKilled",
                      with(testPattern, {"--duration=60", "@URL"}),
                      {},
                      103,
                      kAnything,
                      "",
                      Server::Rtmp,
                      {},
                      kKilledMaxWall}),
      receiverKilled({"RtspReceiverKilled",
                      with(testPattern, {"--duration=60", "@URL"}),
                      {},
                      103,
                      kAnything,
                      "",
                      Server::Rtsp,
                      {},
                      kKilledMaxWall}),
      receiverKilled({"SrtReceiverKilled",
                      with(testPattern, {"--duration=60", std::string("@URL") + kSrtStreamId}),
                      {},
                      103,
                      kAnything,
                      "",
                      Server::Srt,
                      {},
                      kKilledMaxWall}),
      // No server at the address: the connection times out, and a sink that
      // never delivered a byte lost nothing. The README's own example, with
      // the default sources; its outcome once varied from run to run.
      {"SrtServerAbsent",
       {"--duration=5", std::string("srt://127.0.0.1:@PORT") + kSrtStreamId},
       {},
       102,
       kAnything,
       "",
       Server::ClosedUdp,
       {},
       kMaxWall,
       0ms,
       "",
       false,
       {},
       {},
       4},
      {"SrtUnknownHost",
       with(testPattern, {"--duration=5", std::string("srt://no-such-host.invalid:9000") + kSrtStreamId}),
       {},
       102,
       kAnything,
       ""},
      {"RtmpUnknownHost",
       with(testPattern, {"--duration=5", "rtmp://no-such-host.invalid/live/x"}),
       {},
       102,
       kAnything,
       ""},
      {"SrtWithoutStreamId",
       with(testPattern, {"--duration=1", "srt://127.0.0.1:@PORT"}),
       {},
       101,
       "",
       "^$",
       Server::ClosedUdp},

      // The default configuration file.
      {"DefaultConfigOptionsApply",
       {},
       {{"default_config.txt",
         "--video-source-type=test --audio-source-id=-1 "
         "--streaming-protocol=fake --duration=1\n--bogus\n"}},
       0,
       "",
       "^$",
       Server::None,
       {},
       kMaxWall,
       1000ms},
      {"CommandLineOverridesDefaultConfig",
       {"--streaming-protocol=fake", "--duration=1"},
       {{"default_config.txt", "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot\n"}},
       0,
       "",
       "^$"},
      {"UrlInDefaultConfigDropped",
       {"--video-source-type=test"},
       {{"default_config.txt", "rtmp://127.0.0.1:1935/live/x --audio-source-id=-1\n"}},
       101,
       "",
       "^$"},
      {"BadDefaultConfigIgnored",
       {"--version"},
       {{"default_config.txt", "--bogus --streaming-protocol=fake\n"}},
       0,
       version,
       "Unknown option --bogus"},
      {"DefaultConfigWithCrLf",
       {},
       {{"default_config.txt",
         "--video-source-type=test --audio-source-id=-1 --streaming-protocol=fake --duration=1\r\n"}},
       0,
       "",
       "^$"},
      // A FIFO without a writer would block the read for ever (the run's timeout).
      withFifo({"DefaultConfigFifoDoesNotBlock", {"--version"}, {}, 0, version, "^$"}),
      {"DefaultConfigByteOrderMark",
       {},
       {{"default_config.txt",
         "\xEF\xBB\xBF--video-source-type=test --audio-source-id=-1 --streaming-protocol=fake --duration=1\n"}},
       0,
       "",
       "^$"},
      {"HelpInDefaultConfigDoesNotEndProcess",
       {"--version"},
       {{"default_config.txt", "--help\n"}},
       0,
       version,
       "Unknown option --help"},
  };
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// What a streaming case sends, by its own arguments: the test pattern at its
// own size and 30 pictures a second unless they ask otherwise, for the
// duration, with audio where ffprobe is to find it. The start-up (the
// connection, the first key frame) comes out of the duration: a loaded
// machine may spend half of a short run on it.
qortest::SentMedia sentBy(const Case& c) {
  qortest::SentMedia sent;
  // A number, or a fraction such as 30000/1001.
  const auto value = [&](const std::string& option, double otherwise) {
    for (const std::string& arg : c.args) {
      if (arg.rfind(option + "=", 0) != 0) continue;
      const std::string text = arg.substr(option.size() + 1);
      const size_t slash = text.find('/');
      return slash == std::string::npos ? std::stod(text) : std::stod(text) / std::stod(text.substr(slash + 1));
    }
    return otherwise;
  };
  sent.width = int(value("--width", sent.width));
  sent.height = int(value("--height", sent.height));
  sent.framerate = value("--framerate", sent.framerate);
  sent.maxSeconds = value("--duration", 0);
  sent.minSeconds = sent.maxSeconds / 2;
  sent.audio = std::any_of(c.streams.begin(), c.streams.end(),
                           [](const std::string& stream) { return stream.rfind("audio:", 0) == 0; });
  return sent;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CorvantE2e : public ::testing::TestWithParam<Case> {};

TEST_P(CorvantE2e, Runs) {
  const Case& c = GetParam();
  TempDir dir;
  for (const auto& [name, content] : c.files) dir.write(name, content);
  for (const std::string& name : c.fifos) ASSERT_EQ(mkfifo(dir.file(name).c_str(), 0600), 0) << name;

  std::unique_ptr<qortest::RtmpServer> rtmp;
  std::unique_ptr<qortest::RtspRecordServer> rtsp;
  std::unique_ptr<qortest::SrtListener> srt;
  std::string url, received;
  std::unique_ptr<qortest::HeldLoopbackPort> held;
  int heldPort = 0;
  switch (c.server) {
    case Server::Rtmp:
      rtmp = std::make_unique<qortest::RtmpServer>();
      ASSERT_TRUE(rtmp->ok()) << rtmp->log();
      url = rtmp->url();
      received = rtmp->recording();
      break;
    case Server::Rtsp:
    case Server::RtspAac:
    case Server::RtspOpus:
      rtsp = std::make_unique<qortest::RtspRecordServer>();
      ASSERT_TRUE(rtsp->ok()) << rtsp->log();
      url = rtsp->url(c.server == Server::RtspAac    ? qortest::RtspRecordServer::Audio::Aac
                      : c.server == Server::RtspOpus ? qortest::RtspRecordServer::Audio::Opus
                                                     : qortest::RtspRecordServer::Audio::None);
      received = rtsp->received();
      break;
    case Server::Srt:
      srt = std::make_unique<qortest::SrtListener>();
      ASSERT_TRUE(srt->ok()) << srt->log();
      url = srt->url();
      received = srt->received();
      break;
    case Server::ClosedTcp:
    case Server::ClosedUdp:
      held = std::make_unique<qortest::HeldLoopbackPort>(c.server == Server::ClosedUdp,
                                                         qortest::HeldLoopbackPort::Answer::Closed);
      heldPort = held->port();
      break;
    case Server::SilentTcp:
    case Server::SilentUdp:
      held = std::make_unique<qortest::HeldLoopbackPort>(c.server == Server::SilentUdp,
                                                         qortest::HeldLoopbackPort::Answer::Silent);
      ASSERT_NE(held->port(), 0);
      heldPort = held->port();
      break;
    case Server::None: break;
  }

  std::vector<std::string> argv = {QOR_CORVANT};
  for (std::string arg : c.args) {
    arg = replaceAll(arg, "@URL", url);
    arg = replaceAll(arg, "@DIR", dir.path());
    arg = replaceAll(arg, "@PORT", std::to_string(heldPort));
    argv.push_back(arg);
  }
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = c.maxWall + 5000ms;
  // The engine reads no GST_DEBUG from its environment: these runs check
  // its silence with a front end's verbose one set.
  options.env = {{"LC_ALL", "C.UTF-8"}, {"GST_REGISTRY", dir.file("registry.bin")}, {"GST_DEBUG", "5"}};
  options.env.insert(c.env.begin(), c.env.end());
  for (int run = 1; run <= c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::thread killer;
    std::atomic<std::chrono::steady_clock::rep> killedAt{0};
    if (c.killServer) {
      killer = std::thread([&] {
        // Start-up may take seconds on a loaded machine: the receiver dies
        // once the stream has really reached it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (qortest::readFile(received).size() < 20000 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(100ms);
        if (rtmp) rtmp->kill();
        if (rtsp) rtsp->kill();
        if (srt) srt->kill();
        killedAt = std::chrono::steady_clock::now().time_since_epoch().count();
      });
    }
    const qortest::ProcessResult result = qortest::runProcess(argv, options);
    if (killer.joinable()) killer.join();
    if (c.killServer) {
      // The outage ends the run within seconds, not at its duration: the
      // minute of the run is twice this ceiling.
      const auto sinceKill =
          std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(killedAt.load());
      EXPECT_LE(sinceKill, 30s) << "the run went on after its receiver was gone";
    }

    ASSERT_FALSE(result.timedOut) << "stdout: " << result.out << "\nstderr: " << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode) << "stdout: " << result.out << "\nstderr: " << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out.empty() ? "^$" : c.out))) << result.out;
    if (!c.err.empty()) {
      EXPECT_TRUE(std::regex_search(result.err, std::regex(c.err))) << result.err;
    }
    EXPECT_LE(result.wallTime, c.maxWall);
    EXPECT_GE(result.wallTime, c.minWall);

    if (!c.jpeg.empty()) {
      const std::string image = qortest::readFile(dir.file(c.jpeg));
      ASSERT_GE(image.size(), 4u);
      EXPECT_EQ(image.substr(0, 3), std::string("\xFF\xD8\xFF"));
      EXPECT_EQ(image.substr(image.size() - 2), std::string("\xFF\xD9"));
    }
    if (!c.streams.empty()) {
      // The engine has gone; a server slowed down by a loaded machine may
      // still be writing out what it received.
      std::vector<std::string> found;
      qortest::waitUntil(
          [&] {
            found = qortest::probeStreams(received);
            return std::all_of(c.streams.begin(), c.streams.end(), [&](const std::string& stream) {
              return std::find(found.begin(), found.end(), stream) != found.end();
            });
          },
          20000ms, 100ms);
      for (const std::string& stream : c.streams)
        EXPECT_NE(std::find(found.begin(), found.end(), stream), found.end()) << stream << " missing";
      // A stream entry alone may hold nothing: the pictures and the sound
      // themselves, as many as the run made.
      EXPECT_TRUE(qortest::receivedWhatWasSent(received, sentBy(c)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CorvantE2e, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(AudioCodecs, CorvantE2e, ::testing::ValuesIn(audioCodecCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(EmptyValuesAndNul, CorvantE2e, ::testing::ValuesIn(emptyValueAndNulCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The default configuration's first line is split as every argument line
// is: quote characters stay in the values. A title in quotes is looked for
// with its quotes, in no window's title (202). A path in one pair of double
// quotes is the path they hold, as its element gets it: the picture is
// written there, the sound file plays (once its type is named: the
// extension is read with the quote); in single quotes it begins with a
// folder named by the quote, which is not there (100).
TEST(CorvantDefaultConfiguration, QuotesInTheValues) {
  TempDir dir;
  // The window belongs to a running program, as the window services demand.
  qortest::BackgroundProcess running = qortest::runProgramNamed(dir, "Deck.exe", 300);
  ASSERT_GT(running.pid(), 0);
  dir.write("windows.txt", "0x7001\t" + std::to_string(running.pid()) + "\t640x360\tve\tOther Window\n");
  dir.write("a tone.wav", qortest::wavFile(48000));
  const std::string window = "--video-source-type=window --audio-source-id=-1 --streaming-protocol=fake --duration=1 ";
  const std::string snapshot = "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot ";
  const std::string sound = "--video-source-type=test --audio-source-type=file --streaming-protocol=fake --duration=1 ";
  const struct {
    const char* name;
    std::string line;
    int exitCode;
    bool written;  // a.jpg, the path without its quotes
  } cases[] = {
      {"TitleInDoubleQuotes", window + "--video-source-name=\"Other Window\"", 202, false},
      {"TitleInSingleQuotes", window + "--video-source-name='Other Window'", 202, false},
      // The same window named without quotes (one word of its title).
      {"TitleWithoutQuotes", window + "--video-source-name=Other", 0, false},
      {"SnapshotPathInSingleQuotes", snapshot + "--snapshot-path='" + dir.file("a.jpg") + "'", 100, false},
      {"SnapshotPathInDoubleQuotes", snapshot + "--snapshot-path=\"" + dir.file("a.jpg") + "\"", 0, true},
      {"SoundFileInDoubleQuotesAsWav",
       sound + "--audio-source-file-path=\"" + dir.file("a tone.wav") + "\" --audio-source-file-format=wav", 0, false},
      {"SoundFileInDoubleQuotesByExtension", sound + "--audio-source-file-path=\"" + dir.file("a tone.wav") + "\"", 2,
       false},
  };
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = kMaxWall;
  options.env = {{"LC_ALL", "C.UTF-8"},
                 {"GST_REGISTRY", dir.file("registry.bin")},
                 {"QOR_WINDOWS_FIXTURE", dir.file("windows.txt")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("a.jpg"));
    dir.write("default_config.txt", c.line + "\n");
    const qortest::ProcessResult result = qortest::runProcess({QOR_CORVANT}, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode & 0xFF) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    const std::string image = qortest::readFile(dir.file("a.jpg"));
    if (c.written) {
      ASSERT_GE(image.size(), 4u);
      EXPECT_EQ(image.substr(0, 3), "\xFF\xD8\xFF");
    } else {
      EXPECT_EQ(image, "") << "the path without its quotes was written";
    }
  }
}

// A snapshot path whose folder is not there can never be written: the
// output fails as it starts (100), and nothing is made.
TEST(CorvantSnapshotPath, FolderThatDoesNotExistFailsAtStartWith100) {
  const struct {
    const char* name;
    std::string path;  // under the run's folder
  } cases[] = {{"MissingFolder", "gone/shot.jpg"},
               {"MissingFolders", "gone/further/shot.jpg"},
               {"FileAsFolder", "file.txt/shot.jpg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("file.txt", "no folder");
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
    const qortest::ProcessResult result =
        qortest::runProcess({QOR_CORVANT, "--video-source-type=test", "--audio-source-id=-1",
                             "--streaming-protocol=snapshot", "--snapshot-path=" + dir.file(c.path)},
                            options);
    EXPECT_EQ(result.exitCode, 100) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    struct stat info {};
    EXPECT_NE(stat(dir.file("gone").c_str(), &info), 0);
    EXPECT_EQ(qortest::readFile(dir.file("file.txt")), "no folder");
  }
}

// In a sticky folder that anyone may write (as /tmp), another user can plant
// a link at the snapshot path to a file that only the engine's user may
// write. Such a link is followed only where the system follows links when
// they are protected: when it belongs to the engine's user or to the
// folder's owner; otherwise the output fails (100) and what the link names
// is left as it was. The same holds for a link to a folder on the way and
// for a link that a followed link leads to. Links elsewhere are followed.
TEST(CorvantSnapshotPath, LinkIsFollowedOnlyWhereTheSystemWouldFollowIt) {
  if (geteuid() != 0) GTEST_SKIP() << "links and folders of other users are made as root";
  // The path also in one pair of quotes: the path they hold, under the same rule.
  for (const qortest::PlantedLinkCase& c : qortest::plantedLinkCases())
    for (const bool quoted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (quoted ? " in quotes" : ""));
      TempDir dir;
      const qortest::PlantedLink link(dir, c, {"shot.jpg"});
      qortest::ProcessOptions options;
      options.workingDirectory = dir.path();
      options.timeout = kMaxWall;
      options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
      const qortest::ProcessResult result = qortest::runProcess(
          {QOR_CORVANT, "--video-source-type=test", "--audio-source-id=-1", "--streaming-protocol=snapshot",
           "--snapshot-path=" + (quoted ? "\"" + link.path() + "\"" : link.path())},
          options);
      ASSERT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitCode, c.followed ? 0 : 100) << result.out << result.err;
      EXPECT_EQ(result.err, "");
      const std::string content = qortest::readFile(link.victim());
      if (c.followed) {
        ASSERT_GE(content.size(), 4u);
        EXPECT_EQ(content.substr(0, 3), "\xFF\xD8\xFF");
        EXPECT_EQ(content.substr(content.size() - 2), "\xFF\xD9");
      } else {
        EXPECT_TRUE(content == qortest::PlantedLink::kVictimContent) << "written through the link";
      }
      // The links stay as planted, the victim keeps its bits, and nothing else
      // is left anywhere.
      EXPECT_EQ(link.changes(), "");
    }
}

// A link may be made for a file to come: one the rule follows is followed
// whether or not what it names exists yet, and the picture is made where it
// leads (renamed into place there from a hidden file beside it) while the
// link stays. Where it leads into a folder that is missing, the output fails
// (100) and nothing is made, no folder either; a link the rule does not
// follow still fails it.
TEST(CorvantSnapshotPath, LinkToAPictureNotMadeYetIsFollowedToo) {
  if (geteuid() != 0) GTEST_SKIP() << "links and folders of other users are made as root";
  for (const qortest::PlantedTarget target :
       {qortest::PlantedTarget::NotMadeYet, qortest::PlantedTarget::InAMissingFolder})
    for (const qortest::PlantedLinkCase& c : qortest::plantedLinkCases()) {
      const bool made = c.followed && target == qortest::PlantedTarget::NotMadeYet;
      SCOPED_TRACE(std::string(c.name) + (made ? " made" : " not made"));
      TempDir dir;
      const qortest::PlantedLink link(dir, c, {"shot.jpg"}, qortest::PlantedLink::kVictimContent, target);
      qortest::ProcessOptions options;
      options.workingDirectory = dir.path();
      options.timeout = kMaxWall;
      options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
      const qortest::ProcessResult result =
          qortest::runProcess({QOR_CORVANT, "--video-source-type=test", "--audio-source-id=-1",
                               "--streaming-protocol=snapshot", "--snapshot-path=" + link.path()},
                              options);
      ASSERT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitCode, made ? 0 : 100) << result.out << result.err;
      EXPECT_EQ(result.err, "");
      struct stat info {};
      if (made) {
        const std::string content = qortest::readFile(link.victim());
        ASSERT_GE(content.size(), 4u);
        EXPECT_EQ(content.substr(0, 3), "\xFF\xD8\xFF");
        EXPECT_EQ(content.substr(content.size() - 2), "\xFF\xD9");
      } else {
        EXPECT_NE(lstat(link.victim().c_str(), &info), 0) << "made through the link";
      }
      // The links stay as planted, and nothing but the picture is left.
      EXPECT_EQ(link.changes(), "");
    }
}

}  // namespace
