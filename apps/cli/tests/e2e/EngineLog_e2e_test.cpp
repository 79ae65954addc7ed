// The engine's log as a user turns it on: its own GStreamer debug category,
// silent unless the command line asks (the environment's GST_DEBUG is not
// read), and in web API mode through the output relay without ever holding
// the engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using qortest::TempDir;

// A start that the builder refuses (a bitrate beyond the encoder's maximum),
// with a video codec it does not know and replaces by its default.
const std::vector<std::string> kRefusedStart = {"--video-source-type=test", "--audio-source-id=-1",
                                                "--streaming-protocol=fake", "--video-codec=vp9", "--bitrate=99999999"};
const char* const kUnknownCodecLine = "The video codec [vp9] is unknown. The default video codec [h264] will be used.";
const char* const kRefusedLine = "Invalid video bitrate [99999999] kbps";
const char* const kImpossibleLine = "Impossible to create the pipeline: Invalid pipeline configuration";

// One line of the framework's debug output in the engine's category at INFO:
// time, process, thread, level, category, place, then the text.
const std::regex kEngineLine(
    "^[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]+ +[0-9]+ +0x[0-9a-f]+ INFO +corvant [^ ]+:[0-9]+:[^ ]*: .*$");

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogCase {
  const char* name;
  std::string gstDebug;  // GST_DEBUG of the environment; empty: not set
  std::vector<std::string> options;
  bool shown;
};

// The engine with the case's options before the arguments, its GST_DEBUG in
// the environment; one registry per folder, which the first run builds.
qortest::ProcessResult runCase(const TempDir& dir, const LogCase& c, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QOR_CORVANT};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.timeout = 60000ms;
  // The framework colours its lines even into a pipe unless told not to.
  options.env = {{"GST_REGISTRY", dir.file("registry.bin")}, {"GST_DEBUG", c.gstDebug}, {"GST_DEBUG_NO_COLOR", "1"}};
  return qortest::runProcess(argv, options);
}

// The environment's GST_DEBUG is never read (a front end's own would
// otherwise reach an engine whose standard error nobody may read); the
// command line's --gst-debug turns the category on.
TEST(CorvantEngineLog, SilentUnlessTheCommandLineTurnsTheCategoryOn) {
  const LogCase cases[] = {
      {"NothingSet", "", {}, false},
      {"FrameworkLevelInTheEnvironment", "3", {}, false},
      {"EverythingInTheEnvironment", "*:9", {}, false},
      {"CategoryInTheEnvironment", "corvant:4", {}, false},
      {"CommandLine", "", {"--gst-debug=corvant:4"}, true},
      // Only the engine's lines: the framework's level of the environment
      // does not apply beside the option.
      {"CommandLineWithAFrameworkLevelInTheEnvironment", "5", {"--gst-debug=corvant:4"}, true},
      {"BelowItsLevel", "", {"--gst-debug=corvant:3"}, false},
      {"CommandLineTurnsItOffAgain", "corvant:4", {"--gst-debug=corvant:4,corvant:0"}, false},
      {"OtherCategoriesOnly", "", {"--gst-debug=GST_ELEMENT_FACTORY:1"}, false},
  };
  TempDir dir;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qortest::ProcessResult result = runCase(dir, c, kRefusedStart);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(result.out, "");
    if (!c.shown) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    for (const char* text : {kUnknownCodecLine, kRefusedLine, kImpossibleLine})
      EXPECT_NE(result.err.find(text), std::string::npos) << text << "\n" << result.err;
    // The framework itself stays silent: every line is one of the engine's.
    for (const std::string& line : linesOf(result.err)) EXPECT_TRUE(std::regex_match(line, kEngineLine)) << line;
  }
}

// A pipeline that runs: the framework has something to say at level 3 (a
// FIXME of the test pattern's pad), which a front end's GST_DEBUG=3 must not
// bring to the engine's standard error; the command line's level does.
TEST(CorvantEngineLog, FrameworkLevelOfTheEnvironmentWritesNothing) {
  const LogCase cases[] = {
      {"Environment", "3", {}, false},
      {"CommandLine", "", {"--gst-debug-level=3"}, true},
  };
  TempDir dir;
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const qortest::ProcessResult result = runCase(
        dir, c, {"--video-source-type=test", "--audio-source-id=-1", "--streaming-protocol=fake", "--duration=1"});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    if (c.shown) {
      EXPECT_NE(result.err.find(" FIXME "), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
}

// Where the help names GStreamer's options, it names the category too.
TEST(CorvantEngineLog, HelpNamesTheCategoryWithTheGStreamerOptions) {
  TempDir dir;
  qortest::ProcessOptions options;
  options.workingDirectory = dir.path();
  options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
  for (const char* help : {"--help", "--help-all"}) {
    SCOPED_TRACE(help);
    const qortest::ProcessResult result = qortest::runProcess({QOR_CORVANT, help}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const size_t gstreamer = result.out.find("GStreamer Options");
    ASSERT_NE(gstreamer, std::string::npos) << result.out;
    for (const char* text : {"--gst-debug=LIST", "--gst-debug-level=LEVEL", "debug category \"corvant\"",
                             "--gst-debug=corvant:4", "GST_DEBUG in the environment is not read"})
      EXPECT_NE(result.out.find(text, gstreamer), std::string::npos) << text;
  }
}

int listeningPort(const qortest::BackgroundProcess& engine) {
  std::smatch match;
  const std::string out = engine.readOut();
  return std::regex_search(out, match, std::regex("listening on port :([0-9]+)")) ? std::stoi(match[1]) : 0;
}

std::string infoRequest() { return "GET /info/app HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

// Standard error a file: the lines of each request arrive there. Standard
// error a pipe that nobody reads: the engine's writes go to the relay, so
// a flood of log lines costs no request its answer.
TEST(CorvantEngineLog, WebApiModeLogsThroughTheRelayWithoutBlocking) {
  for (const bool undrained : {false, true}) {
    SCOPED_TRACE(undrained ? "undrained pipe" : "file");
    TempDir dir;
    const std::string errPath = dir.file(undrained ? "err.fifo" : "err.log");
    int heldReader = -1;
    if (undrained) {
      ASSERT_EQ(mkfifo(errPath.c_str(), 0600), 0);
      // Opened for reading first, so that the engine's open for writing does
      // not wait; never read.
      heldReader = open(errPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(heldReader, 0);
    }
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
    const int base = qortest::freeLoopbackPort();
    qortest::BackgroundProcess engine(
        {QOR_CORVANT, "--gst-debug=corvant:4", "--web-api-mode", "--web-api-port=" + std::to_string(base)},
        dir.file("out.log"), errPath, options);
    // Its own plug-in registry built first: seconds on a loaded machine.
    ASSERT_TRUE(engine.waitForOutput("listening on port :", 90000ms)) << engine.readOut();
    const int port = listeningPort(engine);
    ASSERT_GT(port, 0);

    // Well beyond what a pipe holds (64 KiB) in log lines.
    const int requests = undrained ? 400 : 3;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
      const qortest::RawHttpReply reply = qortest::rawHttpExchange(port, infoRequest(), 10000ms);
      ASSERT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << "request " << i << ": " << reply.raw;
    }
    // A held engine would fail the requests above at their 10 s ceiling;
    // this only bounds the whole against a slow crawl of them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    if (!undrained) {
      // A refused start says why, as on the command line.
      std::string params;
      for (const std::string& option : kRefusedStart) params += option + " ";
      const std::string body = "{\"pipelineId\": \"p1\", \"pipelineParams\": \"" + params + "\"}";
      const qortest::RawHttpReply refused = qortest::rawHttpExchange(
          port,
          "POST /pipeline/start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
          "application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body,
          20000ms);
      EXPECT_EQ(refused.statusLine, "HTTP/1.1 400 Bad Request") << refused.raw;
      EXPECT_TRUE(qortest::waitUntil(
          [&] {
            const std::string err = engine.readErr();
            return err.find(kUnknownCodecLine) != std::string::npos && err.find(kRefusedLine) != std::string::npos;
          },
          30000ms, 20ms))
          << engine.readErr();
      EXPECT_TRUE(qortest::waitUntil(
          [&] {
            const std::string err = engine.readErr();
            size_t count = 0;
            for (size_t at = err.find("QorApp Web API -> /info/app"); at != std::string::npos;
                 at = err.find("QorApp Web API -> /info/app", at + 1))
              ++count;
            return count == size_t(requests);
          },
          30000ms, 20ms))
          << engine.readErr();
    }
    EXPECT_EQ(engine.stop(SIGTERM, 10000ms), 0);
    if (heldReader >= 0) close(heldReader);
  }
}

}  // namespace
