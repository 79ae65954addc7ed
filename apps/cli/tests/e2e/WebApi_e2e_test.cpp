// The engine in web API mode as a subprocess, its standard input a pipe that
// the test holds, driven over raw sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const char kTestPattern[] = "--video-source-type=test --audio-source-type=test";

// How standard input reaches the engine.
enum class Input { Pipe, EndOfFile, Closed };

class WebApiEngine {
 public:
  explicit WebApiEngine(Input input = Input::Pipe) {
    const int base = qortest::freeLoopbackPort();
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return;
    child = fork();
    if (child == 0) {
      if (input == Input::Closed) {
        close(0);
      } else {
        dup2(fds[0], 0);
      }
      close(fds[0]);
      close(fds[1]);
      const int out = open(dir.file("out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(dir.file("err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setenv("GST_REGISTRY", dir.file("registry.bin").c_str(), 1);
      const std::string portOption = "--web-api-port=" + std::to_string(base);
      execl(QOR_CORVANT, QOR_CORVANT, "--web-api-mode", portOption.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    stdinWrite = fds[1];
    if (input != Input::Pipe) closeInput();
    // The engine says where it listens: the base port, or one of the next
    // nine when that one was taken meanwhile.
    const std::regex listening("listening on port :([0-9]+)");
    qortest::waitUntil(
        [&] {
          std::smatch match;
          const std::string out = log();
          if (!std::regex_search(out, match, listening)) return false;
          port = std::stoi(match[1]);
          return true;
        },
        15000ms);
  }
  ~WebApiEngine() {
    closeInput();
    if (child > 0 && !exited) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }

  bool ok() const { return port > 0; }
  std::string log() const { return qortest::readFile(dir.file("out.log")) + qortest::readFile(dir.file("err.log")); }
  pid_t pid() const { return child; }

  void type(const std::string& text) const {
    ASSERT_EQ(write(stdinWrite, text.data(), text.size()), ssize_t(text.size()));
  }
  void closeInput() {
    if (stdinWrite >= 0) close(stdinWrite);
    stdinWrite = -1;
  }

  // The exit code once the engine has ended within the time; -1 otherwise.
  int waitForExit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // User and system CPU time of the engine so far, in seconds.
  double cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
  }

  qortest::RawHttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                                std::chrono::milliseconds timeout = 20000ms) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return qortest::rawHttpExchange(port, text + "\r\n" + body, timeout);
  }
  qortest::RawHttpReply start(const std::string& id, const std::string& params) const {
    return request("POST", "/pipeline/start", json{{"pipelineId", id}, {"pipelineParams", params}}.dump());
  }
  ordered_json status(const std::string& id) const {
    const auto reply = request("GET", "/pipeline/status/" + id);
    return ordered_json::parse(reply.body, nullptr, false);
  }

  int port = 0;

 private:
  qortest::TempDir dir;
  pid_t child = -1;
  int stdinWrite = -1;
  bool exited = false;
};

int codeOf(const qortest::RawHttpReply& reply) {
  std::smatch match;
  return std::regex_search(reply.statusLine, match, std::regex("^HTTP/1\\.1 ([0-9]{3})")) ? std::stoi(match[1]) : -1;
}

std::string errorMessageOf(const qortest::RawHttpReply& reply) {
  const json body = json::parse(reply.body, nullptr, false);
  return body.is_discarded() ? "<no JSON: " + reply.body + ">" : body["error"]["message"].get<std::string>();
}

std::vector<std::string> keysOf(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Running time text "H:MM:SS.cc" in hundredths.
long hundredths(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex("([0-9]+):([0-9]{2}):([0-9]{2})\\.([0-9]{2})"))) return -1;
  return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 100 + std::stol(m[4]);
}

const std::regex kIsoTime("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}");

TEST(WebApiMode, PipelineLifecycleByIdOverTheWire) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  const std::string params = std::string(kTestPattern) + " --streaming-protocol=fake";

  auto started = engine.start("cam", params);
  EXPECT_EQ(codeOf(started), 200) << started.raw;
  EXPECT_EQ(started.body, "");

  ordered_json first;
  // The bus thread reports the playing state a moment after the start.
  EXPECT_TRUE(
      qortest::waitUntil([&] { return (first = engine.status("cam")).value("pipelineStatus", "") == "Running"; }));
  EXPECT_EQ(keysOf(first),
            (std::vector<std::string>{"pipelineId", "pipelineStatus", "pipelineErrorCode", "pipelineErrorString",
                                      "pipelineParameters", "pipelineCreationTimestamp", "pipelineStartTimestamp",
                                      "pipelineStopTimestamp", "pipelineRunningtime", "pipelineAudioEnabled",
                                      "streamUrl", "streamOutputBitrateKbps", "streamStatus"}));
  EXPECT_EQ(first["pipelineId"], "cam");
  EXPECT_EQ(first["pipelineErrorCode"], 0);
  EXPECT_EQ(first["pipelineParameters"], params);
  EXPECT_TRUE(std::regex_match(first["pipelineCreationTimestamp"].get<std::string>(), kIsoTime));
  EXPECT_TRUE(std::regex_match(first["pipelineStartTimestamp"].get<std::string>(), kIsoTime));
  EXPECT_EQ(first["pipelineStopTimestamp"], "");
  // In the first second the streaming metric has measured nothing yet.
  EXPECT_EQ(first["streamOutputBitrateKbps"], 0);
  std::this_thread::sleep_for(1500ms);
  ordered_json later = engine.status("cam");
  EXPECT_GT(hundredths(later["pipelineRunningtime"]), hundredths(first["pipelineRunningtime"])) << later.dump();
  EXPECT_LT(later["streamOutputBitrateKbps"].get<int64_t>(), 4294967295LL);

  auto metrics = engine.request("GET", "/pipeline/metrics/cam");
  EXPECT_EQ(codeOf(metrics), 200);
  EXPECT_EQ(metrics.body, R"({"pipelineId":"cam","statistics":[]})");

  EXPECT_EQ(codeOf(engine.request("POST", "/pipeline/stop", R"({"pipelineId":"cam"})")), 200);
  ordered_json stopped = engine.status("cam");
  EXPECT_NE(stopped["pipelineStatus"], "Running");
  EXPECT_TRUE(std::regex_match(stopped["pipelineStopTimestamp"].get<std::string>(), kIsoTime));

  EXPECT_EQ(codeOf(engine.request("DELETE", "/pipeline/cam")), 200);
  auto again = engine.request("DELETE", "/pipeline/cam");
  EXPECT_EQ(codeOf(again), 404);
  EXPECT_EQ(errorMessageOf(again), "Pipeline not found");
  EXPECT_EQ(codeOf(engine.request("GET", "/pipeline/status/cam")), 404);
  // A delete without the pipeline route is no delete at all.
  auto elsewhere = engine.request("DELETE", "/pipelines/cam");
  EXPECT_EQ(codeOf(elsewhere), 404) << elsewhere.raw;
  EXPECT_EQ(errorMessageOf(elsewhere), "requested operation doesn't exist");

  // The same id again, with new parameters, and two more listed in id order.
  const std::string newParams = std::string(kTestPattern) + " --streaming-protocol=fake --bitrate=1500";
  EXPECT_EQ(codeOf(engine.start("cam", newParams)), 200);
  EXPECT_EQ(engine.status("cam")["pipelineParameters"], newParams);
  EXPECT_EQ(codeOf(engine.start("b", params)), 200);
  EXPECT_EQ(codeOf(engine.start("a", params)), 200);
  const json all = json::parse(engine.request("GET", "/pipelines/status").body, nullptr, false);
  ASSERT_TRUE(all.is_array()) << all.dump();
  std::vector<std::string> ids;
  for (const auto& entry : all) ids.push_back(entry["pipelineId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "cam"}));

  EXPECT_EQ(codeOf(engine.request("POST", "/pipelines/stop")), 200);
  for (const char* id : {"a", "b", "cam"}) EXPECT_NE(engine.status(id)["pipelineStatus"], "Running") << id;
  engine.type("q\n");
  EXPECT_EQ(engine.waitForExit(10s), 0) << engine.log();
}

TEST(WebApiMode, RefusedStartsAnswer400AndTheServerGoesOn) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  struct Case {
    const char* what;
    std::string params;
    std::string message;  // empty: any text
  } cases[] = {
      {"unknown option", "--video-source-type=test --no-such-option rtmp://127.0.0.1/live/x",
       "Invalid pipeline arguments"},
      {"missing URL", "--video-source-type=test", "Invalid pipeline arguments"},
      {"snapshot without path", "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot",
       "Fail to build the pipeline"},
      {"source id no number", "--video-source-type=monitor --video-source-id=abc --streaming-protocol=fake", ""},
      {"source id out of range",
       "--video-source-type=monitor --video-source-id=99999999999999999999 --streaming-protocol=fake", ""},
      {"help", "--help", "Invalid pipeline arguments"},
      {"short help", "-h --video-source-type=test --streaming-protocol=fake", "Invalid pipeline arguments"},
      {"URL adding an element",
       "--video-source-type=test --audio-source-id=-1 \"rtmp://127.0.0.1/live/x ! filesink location=added.flv\"",
       "Invalid pipeline arguments"},
      {"path adding an element",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot "
       "\"--snapshot-path=a.jpg ! filesink location=added.jpg\"",
       "Fail to build the pipeline"},
  };
  for (const Case& c : cases) {
    const auto reply = engine.start("bad", c.params);
    EXPECT_EQ(codeOf(reply), 400) << c.what << ": " << reply.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(errorMessageOf(reply), c.message) << c.what;
    }
    EXPECT_NE(errorMessageOf(reply), "") << c.what;
    // No lock left behind: an answer that takes the operation lock comes at once.
    const auto next = engine.request("GET", "/pipeline/status/bad", "", 3000ms);
    EXPECT_EQ(codeOf(next), 404) << c.what << ": " << next.raw;
    EXPECT_LT(next.elapsed, 2000ms) << c.what;
  }
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");
  EXPECT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
}

// Where an RTMP, SRT or RTSP receiver gets a stream started over the API.
struct StreamCase {
  const char* name;
  std::function<std::unique_ptr<qortest::StreamServer>(std::string& url, std::string& received)> server;
  // Once the receiver has gone: the classified error, or 0 where the
  // output only reports its stream as "bad" (SRT over UDP waits for a peer).
  int classifiedError;
  // The receiver writes its file completely only once the stream has ended.
  bool probeAfterStop = false;
  std::string params = kTestPattern;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Input input, std::ostream* os) { *os << (input == Input::Closed ? "closed" : "at its end"); }

class WebApiStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WebApiStreaming, ArrivesAndTheReceiverLossIsClassified) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  std::string url, received;
  std::unique_ptr<qortest::StreamServer> server = GetParam().server(url, received);
  ASSERT_TRUE(server->ok()) << server->log();

  const auto started = engine.start("live", GetParam().params + " " + url);
  ASSERT_EQ(codeOf(started), 200) << started.raw << engine.log();
  ordered_json status;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        status = engine.status("live");
        return status.value("streamOutputBitrateKbps", 0) > 0 && status.value("streamStatus", "") == "good";
      },
      10000ms))
      << status.dump();
  EXPECT_EQ(status["streamUrl"], url);

  // What has arrived so far: the transport stream files are readable while
  // they grow.
  if (GetParam().probeAfterStop) {
    EXPECT_EQ(codeOf(engine.request("POST", "/pipeline/stop", R"({"pipelineId":"live"})")), 200);
  }
  std::vector<std::string> found;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        found = qortest::probeStreams(received, 5000ms);
        return std::find(found.begin(), found.end(), "video:h264") != found.end();
      },
      20000ms))
      << server->log();
  if (GetParam().probeAfterStop) {
    ASSERT_EQ(codeOf(engine.start("live", GetParam().params + " " + url)), 200);
    EXPECT_TRUE(
        qortest::waitUntil([&] { return engine.status("live").value("streamOutputBitrateKbps", 0) > 0; }, 10000ms));
  }

  server.reset();  // the receiver goes away
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        status = engine.status("live");
        return status.value("pipelineErrorCode", 0) == GetParam().classifiedError &&
               status.value("pipelineStatus", "") == "Error";
      },
      15000ms))
      << status.dump();
}

INSTANTIATE_TEST_SUITE_P(Receivers, WebApiStreaming,
                         ::testing::Values(StreamCase{"Rtmp",
                                                      [](std::string& url, std::string& received) {
                                                        auto s = std::make_unique<qortest::RtmpServer>();
                                                        url = s->url();
                                                        // nginx finishes its recording only at the end;
                                                        // ffprobe reads the live stream instead.
                                                        received = s->url();
                                                        return s;
                                                      },
                                                      103},
                                           StreamCase{"Srt",
                                                      [](std::string& url, std::string& received) {
                                                        auto s = std::make_unique<qortest::SrtListener>();
                                                        url = s->url() + "?streamid=#!::r=live,m=publish";
                                                        received = s->received();
                                                        return s;
                                                      },
                                                      103},
                                           StreamCase{"Rtsp",
                                                      [](std::string& url, std::string& received) {
                                                        auto s = std::make_unique<qortest::RtspRecordServer>();
                                                        url = s->url();
                                                        received = s->received();
                                                        return s;
                                                      },
                                                      103, true, "--video-source-type=test --audio-source-id=-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three pipelines running, then a stop request: the engine ends with 0 in
// under two seconds.
class WebApiStop : public ::testing::TestWithParam<const char*> {};

TEST_P(WebApiStop, EndsWithZeroWithinTwoSeconds) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  for (const char* id : {"one", "two", "three"})
    ASSERT_EQ(codeOf(engine.start(id, std::string(kTestPattern) + " --streaming-protocol=fake")), 200);

  engine.type(" q\n");  // a blank before the q is no stop
  EXPECT_EQ(engine.waitForExit(1000ms), -1);
  EXPECT_EQ(codeOf(engine.request("GET", "/info/app")), 200);

  const std::string how = GetParam();
  const auto asked = std::chrono::steady_clock::now();
  if (how == "SIGINT") {
    kill(engine.pid(), SIGINT);
  } else {
    engine.type(how + "\n");
  }
  EXPECT_EQ(engine.waitForExit(2000ms), 0) << engine.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2000ms);
}

INSTANTIATE_TEST_SUITE_P(Requests, WebApiStop, ::testing::Values("q", "Quit", "SIGINT"),
                         [](const auto& info) { return std::string(info.param); });

// Standard input at its end, or not open at all: nothing to read, and the
// engine sits idle until a signal stops it.
class WebApiWithoutInput : public ::testing::TestWithParam<Input> {};

TEST_P(WebApiWithoutInput, IdlesAndStopsOnSigterm) {
  WebApiEngine engine(GetParam());
  ASSERT_TRUE(engine.ok()) << engine.log();
  const double before = engine.cpuSeconds();
  std::this_thread::sleep_for(5s);
  const double used = engine.cpuSeconds() - before;
  EXPECT_LT(used, 0.1) << "CPU seconds over 5 s";
  EXPECT_EQ(codeOf(engine.request("GET", "/info/app")), 200);
  kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(2000ms), 0) << engine.log();
}

INSTANTIATE_TEST_SUITE_P(Inputs, WebApiWithoutInput, ::testing::Values(Input::EndOfFile, Input::Closed),
                         [](const auto& info) { return info.param == Input::Closed ? "Closed" : "EndOfFile"; });

}  // namespace
