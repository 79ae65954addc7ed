// The built engine with values that name nothing, reach a peer, or name a
// file the sources cannot use: one table of runs to their exit codes, a
// sound file that holds no sound, and an RTSP server that takes the stream
// for another mode and never gets a byte of it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "EngineRuns.h"
#include "qortest/Process.h"
#include "qortest/Wav.h"

namespace {

using namespace std::chrono_literals;
using qortest::TempDir;

// Every run builds its own plug-in registry first, which a loaded machine
// may take many seconds for.
constexpr std::chrono::milliseconds kMaxWall = 60000ms;

qortest::ProcessResult runEngine(const TempDir& dir, const std::vector<std::string>& args) {
  // The framework colours its log lines even into a pipe unless told not to.
  return enginetest::runEngine(dir, args,
                               {{"LC_ALL", "C.UTF-8"},
                                {"GST_REGISTRY", dir.file("registry.bin")},
                                {"GST_DEBUG", ""},
                                {"GST_DEBUG_NO_COLOR", "1"}},
                               kMaxWall);
}

// The text as a regular expression that matches it alone.
std::string escapedForRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

struct Case {
  std::string name;
  std::vector<std::string> args;  // "@DIR/" is replaced by the run's folder
  int exitCode;
  std::string jpeg;  // a file in the folder that must hold a JPEG image
  // Lines of the engine's log (its category at INFO) that the run must
  // write, in this order; the log is turned on for them. None: the run is
  // silent.
  std::vector<std::string> logged = {};
};

std::vector<Case> cases() {
  const std::string fake = "--streaming-protocol=fake";
  const std::string noAudio = "--audio-source-id=-1";
  std::vector<Case> all = {
      // A window source that names no window is an unknown window; the
      // whole monitor is not captured in its place.
      {"WindowWithoutName", {"--video-source-type=window", noAudio, fake, "--duration=5"}, 202},
      {"WindowWithEmptyName",
       {"--video-source-type=window", "--video-source-name=", noAudio, fake, "--duration=5"},
       202},
      {"WindowIdZero", {"--video-source-type=window", "--video-source-id=0", noAudio, fake, "--duration=5"}, 202},
      {"WindowAudioWithoutProcess",
       {"--video-source-type=test", "--audio-source-type=window", "--audio-source-id=0", fake, "--duration=5"},
       211},
      {"WindowAudioOfNoWindow",
       {"--video-source-type=test", "--audio-source-type=window", "--audio-source-name=Nothing", fake, "--duration=5"},
       211},
      // Sound files of no type the source reads: the source says so and
      // writes nothing, and a description with a piece missing does not
      // parse.
      {"AudioFileMp3",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=@DIR/a.mp3", fake,
        "--duration=5"},
       2,
       "",
       {"Unsupported file extension: mp3", "Unsupported file type."}},
      {"AudioFileWithoutExtension",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=@DIR/sound", fake,
        "--duration=5"},
       2,
       "",
       {"Unsupported file type."}},
      {"AudioFileUpperCaseWav",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=@DIR/a.WAV", fake,
        "--duration=5"},
       2,
       "",
       {"Unsupported file extension: WAV", "Unsupported file type."}},
      // A dot that begins or ends the path gives no extension (both in the
      // run's folder).
      {"AudioFileOnlyAnExtension",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=.wav", fake, "--duration=5"},
       2,
       "",
       {"Unsupported file type."}},
      {"AudioFileEndingInADot",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=file.", fake, "--duration=5"},
       2,
       "",
       {"Unsupported file type."}},
      // A path in one pair of quotes names the file they hold, which plays;
      // its extension is read as given, quote and all. The word NULL names
      // the file of that name.
      {"AudioFileInQuotesAsWav",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=\"@DIR/a tone.wav\"",
        "--audio-source-file-format=wav", fake, "--duration=1"},
       0},
      {"AudioFileInQuotesByExtension",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=\"@DIR/a tone.wav\"", fake,
        "--duration=1"},
       2,
       "",
       {"Unsupported file extension: wav\"", "Unsupported file type."}},
      {"AudioFileNamedNullAsWav",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=NULL",
        "--audio-source-file-format=wav", fake, "--duration=1"},
       0},
      // A WAV file without sound would be reopened without end: refused.
      {"AudioFileEmptyWav",
       {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=@DIR/empty.wav", fake,
        "--duration=5"},
       3},
      {"RtmpPortOutOfRange", {"--video-source-type=test", noAudio, "rtmp://127.0.0.1:99999/live/key"}, 101},
      {"SrtPortOutOfRange", {"--video-source-type=test", noAudio, "srt://127.0.0.1:65536?streamid=live"}, 101},
      // In quotes, the URL they hold is judged; an SRT URL in quotes has no
      // srt scheme.
      {"RtmpUrlInQuotesPortOutOfRange",
       {"--video-source-type=test", noAudio, "--streaming-protocol=rtmp", "\"rtmp://127.0.0.1:99999/live/key\""},
       101},
      {"RtspUrlInQuotesWithABlank",
       {"--video-source-type=test", noAudio, "--streaming-protocol=rtsp", "\"rtsp://127.0.0.1:8554/live x\""},
       101},
      {"SrtUrlInQuotes",
       {"--video-source-type=test", noAudio, "--streaming-protocol=srt", "\"srt://127.0.0.1:9000?streamid=live\""},
       101},
      // A name no process has: the whole desktop mix.
      {"EmptyExcludedApplication", {"--video-source-type=test", "--exclude-app-audio=", fake, "--duration=1"}, 0},
      // The empty URL writes no sink, and the description does not parse.
      {"RtmpEmptyUrl", {"--video-source-type=test", noAudio, "--streaming-protocol=rtmp", ""}, 2},
      {"RtspEmptyUrl", {"--video-source-type=test", "--audio-source-type=test", "--streaming-protocol=rtsp", ""}, 2},
      // The longest names a folder takes.
      {"Snapshot250ByteName",
       {"--video-source-type=test", noAudio, "--streaming-protocol=snapshot",
        "--snapshot-path=@DIR/" + std::string(246, 's') + ".jpg"},
       0,
       std::string(246, 's') + ".jpg"},
      {"Snapshot255ByteName",
       {"--video-source-type=test", noAudio, "--streaming-protocol=snapshot",
        "--snapshot-path=@DIR/" + std::string(251, 's') + ".jpg"},
       0,
       std::string(251, 's') + ".jpg"},
  };
  // A control character in a URL would reach the server inside a request.
  const std::pair<const char*, const char*> controls[] = {{"CR", "\r"}, {"LF", "\n"}, {"TAB", "\t"}, {"DEL", "\x7F"}};
  const std::pair<const char*, std::string> urls[] = {{"Rtsp", "rtsp://127.0.0.1:8554/live"},
                                                      {"Rtmp", "rtmp://127.0.0.1/live/key"},
                                                      {"Srt", "srt://127.0.0.1:9000?streamid=live"}};
  for (const auto& [output, url] : urls) {
    for (const auto& [name, control] : controls) {
      all.push_back({std::string(output) + "UrlWith" + name,
                     {"--video-source-type=test", noAudio, url + control + "X-Injected: yes"},
                     101});
    }
  }
  return all;
}

class ValuesE2e : public ::testing::TestWithParam<Case> {};

TEST_P(ValuesE2e, ExitCodeAndSilence) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string sound = qortest::wavFile(48000);
  for (const char* name : {"a.mp3", "sound", "a.WAV", ".wav", "file.", "a tone.wav", "NULL"}) dir.write(name, sound);
  dir.write("empty.wav", "");
  std::vector<std::string> args;
  if (!c.logged.empty()) args.push_back("--gst-debug=corvant:4");
  for (std::string arg : c.args) {
    const size_t at = arg.find("@DIR/");
    if (at != std::string::npos) arg.replace(at, 5, dir.path() + "/");
    args.push_back(arg);
  }
  const qortest::ProcessResult result = runEngine(dir, args);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, c.exitCode & 0xFF) << "stdout: " << result.out << "\nstderr: " << result.err;
  // Refusals and failures of the pipeline are the log's to tell.
  if (c.logged.empty()) {
    EXPECT_EQ(result.err, "");
  }
  size_t from = 0;
  for (const std::string& text : c.logged) {
    std::smatch line;
    const std::string rest = result.err.substr(std::min(from, result.err.size()));
    // The framework's line: time, process, thread, level, category, place, text.
    const std::regex logLine("(^|\n)[^\n]* INFO +corvant [^\n]*: " + escapedForRegex(text) + "\n");
    ASSERT_TRUE(std::regex_search(rest, line, logLine)) << text << " not logged after byte " << from << ":\n"
                                                        << result.err;
    from += static_cast<size_t>(line.position(0) + line.length(0));
  }
  if (!c.jpeg.empty()) {
    const std::string image = qortest::readFile(dir.file(c.jpeg));
    ASSERT_GE(image.size(), 4u);
    EXPECT_EQ(image.substr(0, 3), std::string("\xFF\xD8\xFF"));
    EXPECT_EQ(image.substr(image.size() - 2), std::string("\xFF\xD9"));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ValuesE2e, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// CPU seconds (user and system) that a run of the engine took, from the
// shell's own account of its children.
double cpuSecondsOf(const TempDir& dir, const std::vector<std::string>& args, int& exitCode) {
  std::vector<std::string> argv{"sh", "-c", "\"$0\" \"$@\" >/dev/null 2>&1; code=$?; times; exit $code", QOR_CORVANT};
  argv.insert(argv.end(), args.begin(), args.end());
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = kMaxWall;
  options.env = {{"GST_REGISTRY", dir.file("registry.bin")}, {"GST_DEBUG", ""}};
  const qortest::ProcessResult result = qortest::runProcess(argv, options);
  exitCode = result.exitCode;
  // The second line: the children's user and system times, as 0m1.234s.
  std::smatch match;
  const std::regex times("\n([0-9]+)m([0-9.]+)s ([0-9]+)m([0-9.]+)s\n?$");
  if (!std::regex_search(result.out, match, times)) {
    ADD_FAILURE() << "no times in [" << result.out << "]";
    return 1e9;
  }
  return std::stod(match[1]) * 60 + std::stod(match[2]) + std::stod(match[3]) * 60 + std::stod(match[4]);
}

// A sound file with no sound would be opened over and over as fast as the
// file source can: refused, the run costs what a refused start costs, not a
// tenth of a core over the seconds the run was asked for.
TEST(ValuesE2eSoundFiles, NoSoundIsNoSpin) {
  TempDir dir;
  dir.write("empty.wav", "");
  dir.write("header.wav", qortest::wavFile(48000).substr(0, 44));
  constexpr int kSeconds = 5;
  auto run = [&](const std::string& path, int& code) {
    return cpuSecondsOf(dir,
                        {"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=" + path,
                         "--streaming-protocol=fake", "--duration=" + std::to_string(kSeconds)},
                        code);
  };
  int code = 0;
  // The same start-up, refused at once for a file that is not there.
  const double baseline = run("missing.wav", code);
  EXPECT_EQ(code, 3);
  for (const char* file : {"empty.wav", "header.wav"}) {
    SCOPED_TRACE(file);
    const double cpu = run(file, code);
    EXPECT_EQ(code, 3);
    EXPECT_LE(cpu, baseline + 0.1 * kSeconds) << "baseline " << baseline << " s";
  }
}

// An RTSP server that answers every request, and SETUP with a transport for
// the mode "receive" (its UDP port the discard port), so that nobody takes
// the recording's packets; what comes after RECORD is read and left
// unanswered.
class ReceiveModeRtspServer {
 public:
  ReceiveModeRtspServer() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port = ntohs(address.sin_port);
    worker = std::thread([this] { serve(); });
  }
  ~ReceiveModeRtspServer() {
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    if (client >= 0) shutdown(client, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    close(listener);
    if (client >= 0) close(client);
  }
  int port = 0;
  std::atomic<bool> recording{false};

 private:
  void serve() {
    client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string pending;
    char chunk[65536];
    while (!stopping) {
      const ssize_t got = recv(client, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      if (recording) continue;
      pending.append(chunk, static_cast<size_t>(got));
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        const std::string request = pending.substr(0, end + 4);
        size_t bodyLength = 0;
        std::smatch match;
        if (std::regex_search(request, match, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
          bodyLength = std::stoul(match[1]);
        if (pending.size() < end + 4 + bodyLength) break;
        pending.erase(0, end + 4 + bodyLength);
        answer(request);
      }
    }
  }

  void answer(const std::string& request) {
    std::smatch match;
    const std::string cseq =
        std::regex_search(request, match, std::regex("CSeq: *([0-9]+)", std::regex::icase)) ? match[1].str() : "0";
    std::string fields;
    if (request.rfind("OPTIONS", 0) == 0) fields = "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN\r\n";
    if (request.rfind("SETUP", 0) == 0) {
      std::string transport = std::regex_search(request, match, std::regex("Transport: *([^\r]*)", std::regex::icase))
                                  ? match[1].str()
                                  : "RTP/AVP/TCP;unicast;interleaved=0-1";
      transport = transport.substr(0, transport.find(";mode"));
      if (transport.find("client_port") != std::string::npos) transport += ";server_port=9;";
      fields = "Transport: " + transport + ";mode=receive\r\nSession: 4711\r\n";
    }
    if (request.rfind("RECORD", 0) == 0) fields = "Session: 4711\r\n";
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n" + fields + "\r\n";
    (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (request.rfind("RECORD", 0) == 0) recording = true;
  }

  int listener = -1;
  // Set by the worker, read by the destructor when the worker may still be
  // waiting in accept.
  std::atomic<int> client{-1};
  std::atomic<bool> stopping{false};
  std::thread worker;
};

// The stream's bitrate comes from what left the process: over UDP the
// transport's sockets counted nothing, so the timed run never delivered
// anything and says so (102), where it once ended with 0 at the packets'
// rate.
TEST(ValuesE2eRtsp, StreamNobodyReceivesOverUdpIsNotDelivered) {
  ReceiveModeRtspServer server;
  ASSERT_NE(server.port, 0);
  TempDir dir;
  const qortest::ProcessResult result =
      runEngine(dir, {"--video-source-type=test", "--audio-source-id=-1", "--protocol=udp", "--duration=6",
                      "rtsp://127.0.0.1:" + std::to_string(server.port) + "/live"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_TRUE(server.recording) << "the client never asked to record";
  EXPECT_EQ(result.exitCode, 102) << result.out << result.err;
}

}  // namespace
