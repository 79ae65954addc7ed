// The engine in web API mode as a subprocess, its standard input a pipe that
// the test holds, driven over raw sockets.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Ten consecutive ports held at once, as the server's own tests hold them.
#include "../../../QorWebServer/tests/PortHolder.h"
#include "qortest/Fifo.h"
#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/ReceivedMedia.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"
#include "qortest/Wav.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

const char kTestPattern[] = "--video-source-type=test --audio-source-type=test";

// Ceilings for what an idle machine does in a fraction of a second: a
// loaded one (or one of two cores) may take seconds, a fault never ends.
constexpr std::chrono::milliseconds kPatience = 20000ms;
// Every engine builds its own plug-in registry before it serves: under
// load that alone has taken over twenty seconds.
constexpr std::chrono::milliseconds kStartUp = 90000ms;
// An idle engine costs some thousandths of a core, a spinning thread a whole
// one: a tenth of a core over the window tells them apart on any machine.
constexpr std::chrono::seconds kIdleWindow = 5s;
constexpr double kIdleCpuSeconds = 0.1 * 5;

int codeOf(const qortest::RawHttpReply& reply) {
  std::smatch match;
  return std::regex_search(reply.statusLine, match, std::regex("^HTTP/1\\.1 ([0-9]{3})")) ? std::stoi(match[1]) : -1;
}

std::string errorMessageOf(const qortest::RawHttpReply& reply) {
  const json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.contains("error")) return "<no error body: " + reply.body + ">";
  return body["error"].value("message", "");
}

// How standard input reaches the engine: a pipe the test writes, one at its
// end, none at all, or input that never runs dry.
enum class Input { Pipe, EndOfFile, Closed, Endless };
// Where its standard output or error goes: a file, a pipe that the test
// holds and never reads, or a pipe whose reader has gone.
enum class Output { File, Undrained, Closed };

struct EngineSetup {
  Input input = Input::Pipe;
  Output out = Output::File;
  Output err = Output::File;
  std::map<std::string, std::string> env;  // added to the test's own
  rlim_t descriptorLimit = 0;              // 0: the test's own
  // Run as the unprivileged user "nobody", so that the pipes the test makes
  // (its standard input and outputs) belong to another user.
  bool asNobody = false;
};

constexpr uid_t kNobody = 65534;

// Makes the calling process the user nobody; false when it cannot.
bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Whether this test may run the engine as nobody: as root, with the engine
// within that user's reach.
bool nobodyCanRunTheEngine() {
  if (geteuid() != 0) return false;
  const pid_t probe = fork();
  if (probe == 0) _exit(becomeNobody() && access(QOR_CORVANT, X_OK) == 0 ? 0 : 1);
  int status = 0;
  return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class WebApiEngine {
 public:
  explicit WebApiEngine(const EngineSetup& setup = {}) {
    const int base = qortest::freeLoopbackPort();
    // Everything the child needs is made before the fork.
    const std::string portOption = "--web-api-port=" + std::to_string(base);
    const std::vector<std::string> args = {QOR_CORVANT, "--web-api-mode", portOption};
    std::map<std::string, std::string> variables = setup.env;
    variables["GST_REGISTRY"] = dir.file("registry.bin");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (!variables.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int in[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return;
    const int endless = setup.input == Input::Endless ? open("/dev/zero", O_RDONLY | O_CLOEXEC) : -1;
    // The user nobody writes its registry and logs here.
    if (setup.asNobody) chmod(dir.path().c_str(), 0777);
    int outputs[3] = {-1, -1, -1};  // by descriptor: what the child gets as 1 and 2
    int readers[3] = {-1, -1, -1};
    const std::pair<int, Output> wanted[] = {{1, setup.out}, {2, setup.err}};
    for (const auto& [fd, kind] : wanted) {
      if (kind == Output::File) {
        outputs[fd] =
            open(dir.file(fd == 1 ? "out.log" : "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        readers[fd] = ends[0];
        outputs[fd] = ends[1];
      }
    }
    const std::string folder = dir.path();
    child = fork();
    if (child == 0) {
      // As a shell starts it: this test process ignores SIGPIPE, which
      // the engine would inherit.
      signal(SIGPIPE, SIG_DFL);
      if (setup.input == Input::Closed) {
        close(0);
      } else {
        dup2(setup.input == Input::Endless ? endless : in[0], 0);
      }
      dup2(outputs[1], 1);
      dup2(outputs[2], 2);
      if (setup.descriptorLimit > 0) {
        const rlimit limit{setup.descriptorLimit, setup.descriptorLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (setup.asNobody && !becomeNobody()) _exit(125);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    if (endless >= 0) close(endless);
    stdinWrite = in[1];
    for (int fd : {1, 2}) {
      close(outputs[fd]);
      // A reader that has gone before the engine writes anything.
      if ((fd == 1 ? setup.out : setup.err) == Output::Closed) close(readers[fd]);
      else if (readers[fd] >= 0) heldReaders.push_back(readers[fd]);
    }
    if (setup.input != Input::Pipe) closeInput();
    if (setup.out == Output::File) {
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
          kStartUp);
    } else {
      // Nothing to read the port from: the base port, once it answers.
      qortest::waitUntil(
          [&] {
            port = base;
            const bool answers = codeOf(request("GET", "/info/app", "", 1000ms)) == 200;
            if (!answers) port = 0;
            return answers || waitForExit(0ms) != -1;
          },
          kStartUp, 50ms);
    }
  }
  ~WebApiEngine() {
    closeInput();
    if (child > 0 && !exited) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    for (int fd : heldReaders) close(fd);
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

  // The exit code once the engine has ended within the time (128 + N for a
  // signal); -1 otherwise.
  int waitForExit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      if (exited) return exitCode;
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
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
    return qortest::rawHttpExchange(port, requestText(method, target, body), timeout);
  }
  qortest::RawHttpReply start(const std::string& id, const std::string& params,
                              std::chrono::milliseconds timeout = 20000ms) const {
    return request("POST", "/pipeline/start", json{{"pipelineId", id}, {"pipelineParams", params}}.dump(), timeout);
  }
  ordered_json status(const std::string& id) const {
    const auto reply = request("GET", "/pipeline/status/" + id);
    return ordered_json::parse(reply.body, nullptr, false);
  }
  static std::string requestText(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
  }

  int port = 0;
  // A file of the engine's working folder.
  std::string workingFile(const std::string& name) { return dir.file(name); }

 private:
  qortest::TempDir dir;
  pid_t child = -1;
  int stdinWrite = -1;
  std::vector<int> heldReaders;
  bool exited = false;
  int exitCode = -1;
};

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
  EXPECT_TRUE(qortest::waitUntil(
      [&] { return (first = engine.status("cam")).value("pipelineStatus", "") == "Running"; }, kPatience));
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
      // Quotes stay in the value: a quoted protocol is no protocol.
      {"protocol in double quotes", "--video-source-type=test --audio-source-id=-1 --streaming-protocol=\"fake\"",
       "Invalid pipeline arguments"},
      {"protocol in single quotes", "--video-source-type=test --audio-source-id=-1 --streaming-protocol='fake'",
       "Invalid pipeline arguments"},
      // A path whose first folder is named with the single quote: none is there.
      {"snapshot path in single quotes",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot --snapshot-path='" +
           engine.workingFile("quoted.jpg") + "'",
       "Streaming error"},
      // A URL in double quotes, its output named, is judged as the URL they
      // hold, and refused as that URL is; an SRT URL in quotes has no srt
      // scheme.
      {"unquoted URL with its port out of range",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=rtmp rtmp://127.0.0.1:99999/live/x",
       "Fail to build the pipeline"},
      {"URL in quotes with its port out of range",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=rtmp \"rtmp://127.0.0.1:99999/live/x\"",
       "Fail to build the pipeline"},
      {"URL in quotes with launch syntax",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=rtmp "
       "\"rtmp://127.0.0.1/live/x ! filesink location=added.flv\"",
       "Fail to build the pipeline"},
      {"SRT URL in quotes",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=srt \"srt://127.0.0.1:9000?streamid=x\"",
       "Fail to build the pipeline"},
  };
  for (const Case& c : cases) {
    const auto reply = engine.start("bad", c.params);
    EXPECT_EQ(codeOf(reply), 400) << c.what << ": " << reply.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(errorMessageOf(reply), c.message) << c.what;
    }
    EXPECT_NE(errorMessageOf(reply), "") << c.what;
    // No lock left behind: an answer that takes the operation lock comes,
    // where a lock left held would keep it out for good.
    const auto next = engine.request("GET", "/pipeline/status/bad");
    EXPECT_EQ(codeOf(next), 404) << c.what << ": " << next.raw;
    EXPECT_LT(next.elapsed, kPatience / 2) << c.what;
  }
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");

  EXPECT_FALSE(std::filesystem::exists(engine.workingFile("quoted.jpg")));

  // A quoted argument keeps its quotes: it is no option but the one
  // non-option argument, the snapshot has no path, and no element is added.
  const auto path = engine.start("shot",
                                 "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot "
                                 "\"--snapshot-path=a.jpg ! filesink location=added.jpg\"");
  EXPECT_EQ(codeOf(path), 400) << path.raw;
  EXPECT_EQ(errorMessageOf(path), "Fail to build the pipeline");

  // A quoted URL keeps its quotes, with or without blanks and launch syntax
  // inside: its scheme begins with the quote and names no output.
  const qortest::HeldLoopbackPort closed(false, qortest::HeldLoopbackPort::Answer::Closed);
  for (const std::string& url : {std::string("\"rtmp://127.0.0.1/live/x ! filesink location=added.flv\""),
                                 "\"rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x\"",
                                 "'rtmp://127.0.0.1:" + std::to_string(closed.port()) + "/live/x'"}) {
    const auto quoted = engine.start("url", "--video-source-type=test --audio-source-id=-1 " + url);
    EXPECT_EQ(codeOf(quoted), 400) << url << ": " << quoted.raw;
    EXPECT_EQ(errorMessageOf(quoted), "Invalid pipeline arguments") << url;
  }
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");
  for (const char* name : {"a.jpg ! filesink location=added.jpg", "a.jpg", "added.jpg"})
    EXPECT_FALSE(std::filesystem::exists(engine.workingFile(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(engine.workingFile("added.flv")));
  EXPECT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
}

// Where an RTMP, SRT or RTSP receiver gets a stream started over the API.
struct StreamCase {
  const char* name;
  // Makes the receiver; says the URL to stream to and the file it writes.
  std::function<std::unique_ptr<qortest::StreamServer>(std::string& url, std::string& received)> server;
  std::string params;  // the sources and codecs
  bool audio;          // whether the stream carries audio
  // Once the receiver has gone: the classified error.
  int classifiedError = 103;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Input input, std::ostream* os) { *os << (input == Input::Closed ? "closed" : "at its end"); }

std::unique_ptr<qortest::StreamServer> rtmpReceiver(std::string& url, std::string& received) {
  auto s = std::make_unique<qortest::RtmpServer>();
  url = s->url();
  received = s->recording();
  return s;
}

std::unique_ptr<qortest::StreamServer> srtReceiver(std::string& url, std::string& received) {
  auto s = std::make_unique<qortest::SrtListener>();
  url = s->url() + "?streamid=#!::r=live,m=publish";
  received = s->received();
  return s;
}

auto rtspReceiver(qortest::RtspRecordServer::Audio audio) {
  return [audio](std::string& url, std::string& received) -> std::unique_ptr<qortest::StreamServer> {
    auto s = std::make_unique<qortest::RtspRecordServer>();
    url = s->url(audio);
    received = s->received();
    return s;
  };
}

const char kTestPatternOnly[] = "--video-source-type=test --audio-source-id=-1";
// The stream runs this long once it has reached its receiver.
constexpr std::chrono::milliseconds kStreamFor = 3000ms;

double secondsOf(std::chrono::steady_clock::duration span) { return std::chrono::duration<double>(span).count(); }

class WebApiStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WebApiStreaming, ArrivesAndTheReceiverLossIsClassified) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  std::string url, received;
  std::unique_ptr<qortest::StreamServer> server = GetParam().server(url, received);
  ASSERT_TRUE(server->ok()) << server->log();

  const auto asked = std::chrono::steady_clock::now();
  const auto started = engine.start("live", GetParam().params + " " + url);
  ASSERT_EQ(codeOf(started), 200) << started.raw << engine.log();
  ordered_json status;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        status = engine.status("live");
        return status.value("streamOutputBitrateKbps", 0) > 0 && status.value("streamStatus", "") == "good";
      },
      30000ms))
      << status.dump();
  EXPECT_EQ(status["streamUrl"], url);

  // What the receiver wrote once the stream has stopped: the pictures and
  // the sound themselves, as many as the time it surely streamed makes at
  // least and the time from the start to the stop at most.
  const auto flowing = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kStreamFor);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(codeOf(engine.request("POST", "/pipeline/stop", R"({"pipelineId":"live"})")), 200);
  qortest::SentMedia sent;
  sent.audio = GetParam().audio;
  sent.minSeconds = secondsOf(stopping - flowing);
  sent.maxSeconds = secondsOf(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(qortest::receivedWhatWasSent(received, sent)) << server->log();

  // Again, to a receiver that goes away.
  server = GetParam().server(url, received);
  ASSERT_TRUE(server->ok()) << server->log();
  ASSERT_EQ(codeOf(engine.start("live", GetParam().params + " " + url)), 200);
  EXPECT_TRUE(
      qortest::waitUntil([&] { return engine.status("live").value("streamOutputBitrateKbps", 0) > 0; }, 30000ms));
  server.reset();
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        status = engine.status("live");
        return status.value("pipelineErrorCode", 0) == GetParam().classifiedError &&
               status.value("pipelineStatus", "") == "Error";
      },
      30000ms))
      << status.dump();
  EXPECT_EQ(status["streamOutputBitrateKbps"], 0) << "an output that has stopped still shows its last bitrate";
}

// RTMP carries AAC whatever was asked; the RTSP server takes each audio
// codec on a mount of its own.
INSTANTIATE_TEST_SUITE_P(
    Receivers, WebApiStreaming,
    ::testing::Values(StreamCase{"Rtmp", rtmpReceiver, kTestPattern, true},
                      StreamCase{"RtmpWithoutAudio", rtmpReceiver, kTestPatternOnly, false},
                      StreamCase{"Srt", srtReceiver, kTestPattern, true},
                      StreamCase{"SrtWithoutAudio", srtReceiver, kTestPatternOnly, false},
                      StreamCase{"Rtsp", rtspReceiver(qortest::RtspRecordServer::Audio::None), kTestPatternOnly, false},
                      StreamCase{"RtspWithAac", rtspReceiver(qortest::RtspRecordServer::Audio::Aac),
                                 std::string(kTestPattern) + " --audio-codec=aac", true},
                      StreamCase{"RtspWithOpus", rtspReceiver(qortest::RtspRecordServer::Audio::Opus),
                                 std::string(kTestPattern) + " --audio-codec=opus", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Three pipelines running, then a stop request: the engine ends with 0 soon
// after it. An idle machine takes about half a second, a loaded one of two
// cores about one; a stop that waited out timeouts per pipeline, or for
// ever, takes far longer.
class WebApiStop : public ::testing::TestWithParam<const char*> {};

TEST_P(WebApiStop, EndsWithZeroSoonAfterTheRequest) {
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
  EXPECT_EQ(engine.waitForExit(kPatience), 0) << engine.log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10000ms);
}

INSTANTIATE_TEST_SUITE_P(Requests, WebApiStop, ::testing::Values("q", "Quit", "SIGINT"),
                         [](const auto& info) { return std::string(info.param); });

// Standard input at its end, or not open at all: nothing to read, and the
// engine sits idle until a signal stops it.
class WebApiWithoutInput : public ::testing::TestWithParam<Input> {};

TEST_P(WebApiWithoutInput, IdlesAndStopsOnSigterm) {
  WebApiEngine engine(EngineSetup{GetParam()});
  ASSERT_TRUE(engine.ok()) << engine.log();
  const double before = engine.cpuSeconds();
  std::this_thread::sleep_for(kIdleWindow);
  const double used = engine.cpuSeconds() - before;
  EXPECT_LT(used, kIdleCpuSeconds) << "CPU seconds over " << kIdleWindow.count() << " s";
  EXPECT_EQ(codeOf(engine.request("GET", "/info/app")), 200);
  kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(kPatience), 0) << engine.log();
}

INSTANTIATE_TEST_SUITE_P(Inputs, WebApiWithoutInput, ::testing::Values(Input::EndOfFile, Input::Closed),
                         [](const auto& info) { return info.param == Input::Closed ? "Closed" : "EndOfFile"; });

const char kFake[] = "--video-source-type=test --audio-source-type=test --streaming-protocol=fake";

// A start refused with that text, answered at once, and the operation lock
// free again right after it.
void expectRefused(WebApiEngine& engine, const std::string& params, int code, const std::string& message) {
  const auto reply = engine.start("refused", params);
  EXPECT_EQ(codeOf(reply), code) << reply.raw;
  EXPECT_EQ(errorMessageOf(reply), message);
  const auto next = engine.request("DELETE", "/pipeline/refused");
  EXPECT_EQ(codeOf(next), 404) << "the operation lock is still held: " << next.raw;
}

// Typed without a line end: not a line yet, so nothing to act on, and
// nothing for the engine to wait for either.
bool typedWithoutLineEnd(WebApiEngine& engine, const std::string& text) {
  engine.type(text);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(engine.waitForExit(0ms), -1) << "a line without its end stopped the engine";
  return false;
}

// Starts refused with a line on standard error each, some sixty bytes:
// far more than a pipe holds.
bool refusedOnStderr(WebApiEngine& engine, int starts) {
  for (int i = 0; i < starts; ++i) {
    const auto reply = engine.start("refused", "--no-such-option");
    if (codeOf(reply) != 400) {
      ADD_FAILURE() << "start " << i << " was answered " << reply.raw;
      break;
    }
  }
  expectRefused(engine, "--no-such-option", 400, "Invalid pipeline arguments");
  return false;
}

// What the engine's surroundings do to it: its standard input, signals,
// files that a client names, readers of its outputs, its descriptor limit.
// Nothing of it may freeze the engine, end it or make it spin: afterwards
// it still answers, sits idle, and SIGTERM ends it with 0 at once.
struct Surroundings {
  const char* name;
  std::function<EngineSetup(const qortest::TempDir& files)> setup;
  // Does it and checks the engine's answers; true when that ended the
  // engine, which must then have ended with 0.
  std::function<bool(WebApiEngine& engine, const qortest::TempDir& files)> act;
};

void PrintTo(const Surroundings& c, std::ostream* os) { *os << c.name; }

EngineSetup plainSetup(const qortest::TempDir&) { return {}; }

EngineSetup withFifo(const qortest::TempDir& files, const char* name) {
  EXPECT_EQ(mkfifo(files.file(name).c_str(), 0600), 0);
  return {};
}

EngineSetup withOutput(Output out, Output err) {
  EngineSetup setup;
  setup.out = out;
  setup.err = err;
  return setup;
}

const char kCameraLine[] = "Video/Source\tksvideosrc\tdevice-path\tstudio-cam\t-\tStudio Cam\n";
const char kMicrophoneLine[] = "Audio/Source\twasapisrc\tdevice\t{0.0.1.00000000}.{a1}\t-\tDesk Mic\n";

const Surroundings kSurroundings[] = {
    {"PartialLine", plainSetup, [](WebApiEngine& e, auto&) { return typedWithoutLineEnd(e, "status report"); }},
    {"BareQWithoutLineEnd", plainSetup, [](WebApiEngine& e, auto&) { return typedWithoutLineEnd(e, "q"); }},
    {"NulByte", plainSetup, [](WebApiEngine& e, auto&) { return typedWithoutLineEnd(e, std::string(1, '\0')); }},
    {"BareQThenItsLineEnd", plainSetup,
     [](WebApiEngine& e, auto&) {
       typedWithoutLineEnd(e, "q");
       e.type("uit\n");
       return true;
     }},
    {"LineThatIsNoUtf8", plainSetup,
     [](WebApiEngine& e, auto&) {
       e.type("\xff\xfe\xc3\n");
       std::this_thread::sleep_for(300ms);
       e.type("q\n");  // still read
       return true;
     }},
    {"ClosedWithADevicePresent",
     [](const qortest::TempDir& files) {
       files.write("devices.txt", kCameraLine);
       EngineSetup setup;
       setup.input = Input::Closed;
       setup.env = {{"QOR_STANDIN_DEVICES", files.file("devices.txt")}};
       return setup;
     },
     [](WebApiEngine& e, const qortest::TempDir& files) {
       const auto listed = [&](const char* name) {
         return e.request("GET", "/source/device").body.find(name) != std::string::npos;
       };
       EXPECT_TRUE(qortest::waitUntil([&] { return listed("Studio Cam"); }, kPatience, 50ms));
       files.write("devices.txt", std::string(kCameraLine) + kMicrophoneLine);
       EXPECT_TRUE(qortest::waitUntil([&] { return listed("Desk Mic"); }, kPatience, 50ms))
           << "a device added later is not listed";
       return false;
     }},
    {"SecondSignalDuringShutdown", plainSetup,
     [](WebApiEngine& e, auto&) {
       for (const char* id : {"one", "two", "three"}) EXPECT_EQ(codeOf(e.start(id, kFake)), 200);
       kill(e.pid(), SIGTERM);
       // Ctrl-C again and again while it shuts down, until it has ended.
       int code = -1;
       const auto until = std::chrono::steady_clock::now() + 30s;
       while ((code = e.waitForExit(0ms)) == -1 && std::chrono::steady_clock::now() < until) {
         kill(e.pid(), SIGINT);
         std::this_thread::sleep_for(2ms);
       }
       EXPECT_EQ(code, 0) << "ended by a signal during its shutdown";
       return true;
     }},
    {"SnapshotPathThatIsAFifo", [](const qortest::TempDir& files) { return withFifo(files, "shot.jpg"); },
     [](WebApiEngine& e, const qortest::TempDir& files) {
       expectRefused(e,
                     "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot --snapshot-path=" +
                         files.file("shot.jpg"),
                     400, "Fail to build the pipeline");
       return false;
     }},
    {"AudioFileThatIsAFifo", [](const qortest::TempDir& files) { return withFifo(files, "tone.wav"); },
     [](WebApiEngine& e, const qortest::TempDir& files) {
       expectRefused(e,
                     "--video-source-type=test --audio-source-type=file --streaming-protocol=fake "
                     "--audio-source-file-path=" +
                         files.file("tone.wav"),
                     400, "Fail to build the pipeline");
       return false;
     }},
    {"SnapshotFifoWhoseReaderLeaves", [](const qortest::TempDir& files) { return withFifo(files, "live.jpg"); },
     [](WebApiEngine& e, const qortest::TempDir& files) {
       const int reader = open(files.file("live.jpg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       EXPECT_GE(reader, 0);
       expectRefused(e,
                     "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot --snapshot-path=" +
                         files.file("live.jpg"),
                     400, "Fail to build the pipeline");
       close(reader);
       std::this_thread::sleep_for(300ms);
       return false;
     }},
    {"StdoutReaderGone", [](auto&) { return withOutput(Output::Closed, Output::File); },
     [](WebApiEngine& e, auto&) {
       // A start refused by its monitor prints on standard output.
       expectRefused(e,
                     "--video-source-type=monitor --video-source-id=7 --audio-source-id=-1 --streaming-protocol=fake",
                     404, "Invalid screen index was provided");
       return false;
     }},
    {"StderrReaderGone", [](auto&) { return withOutput(Output::File, Output::Closed); },
     [](WebApiEngine& e, auto&) {
       // An option that does not parse is said on standard error.
       expectRefused(e, "--no-such-option", 400, "Invalid pipeline arguments");
       return false;
     }},
    {"StderrThatNobodyReads", [](auto&) { return withOutput(Output::File, Output::Undrained); },
     [](WebApiEngine& e, auto&) { return refusedOnStderr(e, 1500); }},
    // A pipe of another user's making cannot be opened anew, so it cannot
    // be written without blocking either: what goes there must still wait
    // for room without holding anyone.
    {"StderrOfAnotherUserThatNobodyReads",
     [](auto&) {
       EngineSetup setup = withOutput(Output::File, Output::Undrained);
       setup.asNobody = true;
       return setup;
     },
     [](WebApiEngine& e, auto&) { return refusedOnStderr(e, 3000); }},
    {"EndlessInput",
     [](auto&) {
       EngineSetup setup;
       setup.input = Input::Endless;
       return setup;
     },
     [](WebApiEngine& e, auto&) {
       EXPECT_EQ(codeOf(e.start("one", kFake)), 200);
       EXPECT_EQ(codeOf(e.request("DELETE", "/pipeline/one")), 200);
       return false;
     }},
    {"LowDescriptorLimit",
     [](auto&) {
       EngineSetup setup;
       setup.descriptorLimit = 64;
       return setup;
     },
     [](WebApiEngine& e, auto&) {
       for (int i = 0; i < 5; ++i) expectRefused(e, kFake, 400, "Failed to start the pipeline");
       EXPECT_EQ(e.request("GET", "/pipelines/status").body, "[]");
       EXPECT_LT(e.log().size(), 4096u) << e.log().substr(0, 2000);
       return false;
     }},
};

class WebApiSurroundings : public ::testing::TestWithParam<Surroundings> {};

TEST_P(WebApiSurroundings, NeitherFreezeNorEndNorSpin) {
  qortest::TempDir files;
  const EngineSetup setup = GetParam().setup(files);
  if (setup.asNobody && !nobodyCanRunTheEngine()) GTEST_SKIP() << "needs root and an engine that nobody may run";
  WebApiEngine engine(setup);
  ASSERT_TRUE(engine.ok()) << "not serving, exit " << engine.waitForExit(0ms) << ": " << engine.log();
  if (GetParam().act(engine, files)) {
    EXPECT_EQ(engine.waitForExit(kPatience), 0) << engine.log();
    return;
  }
  ASSERT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
  EXPECT_EQ(codeOf(engine.request("GET", "/info/app")), 200);
  const double before = engine.cpuSeconds();
  std::this_thread::sleep_for(kIdleWindow);
  EXPECT_LT(engine.cpuSeconds() - before, kIdleCpuSeconds) << "CPU seconds in " << kIdleWindow.count() << " idle s";
  kill(engine.pid(), SIGTERM);
  EXPECT_EQ(engine.waitForExit(kPatience), 0) << engine.log();
}

INSTANTIATE_TEST_SUITE_P(Rows, WebApiSurroundings, ::testing::ValuesIn(kSurroundings),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty name or id where the source needs one is refused before the
// pipeline is made, and a NUL cuts no argument line short: either start is
// answered 400, takes no id, and the server and its other pipelines go on.
TEST(WebApiMode, EmptyNamesAndNulInArgumentsAre400) {
  using namespace std::string_literals;
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  ASSERT_EQ(codeOf(engine.start("kept", kFake)), 200);
  const std::string fake = " --streaming-protocol=fake";
  const std::pair<std::string, std::string> refusals[] = {
      {"--video-source-type=test --audio-source-type=window --audio-source-id=" + fake, "Fail to build the pipeline"},
      {"--video-source-type=test --audio-source-id=-1 --bitrate=1\0x"s + fake, "Invalid pipeline arguments"},
      {"--video-source-type=test --audio-source-id=-1" + fake + " --snapshot-path=/d/a\0b"s,
       "Invalid pipeline arguments"},
  };
  for (const auto& [params, message] : refusals) {
    SCOPED_TRACE(params);
    const auto reply = engine.start("refused", params);
    EXPECT_EQ(codeOf(reply), 400) << reply.raw;
    EXPECT_EQ(errorMessageOf(reply), message);
    EXPECT_EQ(codeOf(engine.request("GET", "/pipeline/status/refused")), 404);
  }
  // An empty excluded name is the name of no process: the whole desktop
  // mix, started as any other.
  const auto mix = engine.start("mix", "--video-source-type=test --exclude-app-audio=" + fake);
  EXPECT_EQ(codeOf(mix), 200) << mix.raw;
  EXPECT_EQ(codeOf(engine.request("POST", "/pipeline/stop", R"({"pipelineId":"mix"})")), 200);
  EXPECT_EQ(codeOf(engine.request("DELETE", "/pipeline/mix")), 200);
  const ordered_json list = ordered_json::parse(engine.request("GET", "/pipelines/status").body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["pipelineId"], "kept");
  EXPECT_TRUE(
      qortest::waitUntil([&] { return engine.status("kept").value("pipelineStatus", "") == "Running"; }, kPatience));
  EXPECT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
}

// 201 and 202 reach the client as 404 with their texts, and a start that
// fails takes the id from the pipeline that held it before.
TEST(WebApiMode, RefusedCaptureAnswers404AndAFailedRestartFreesTheId) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  const std::pair<std::string, std::string> refusals[] = {
      {"--video-source-type=monitor --video-source-id=7", "Invalid screen index was provided"},
      {"--video-source-type=window --video-source-id=4242", "Invalid window"},
  };
  for (const auto& [source, message] : refusals) {
    const auto reply = engine.start("cam", source + " --audio-source-id=-1 --streaming-protocol=fake");
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found") << source;
    EXPECT_EQ(reply.body,
              "{\r\n\"error\": {\r\n \"code\":\"404\",\r\n \"message\": \"" + message + "\"\r\n }\r\n}\r\n");
  }

  ASSERT_EQ(codeOf(engine.start("cam", kFake)), 200);
  ASSERT_EQ(engine.status("cam")["pipelineParameters"], kFake);
  const auto restart = engine.start(
      "cam", "--video-source-type=monitor --video-source-id=7 --audio-source-id=-1 --streaming-protocol=fake");
  EXPECT_EQ(codeOf(restart), 404);
  EXPECT_EQ(errorMessageOf(restart), "Invalid screen index was provided");
  EXPECT_EQ(codeOf(engine.request("GET", "/pipeline/status/cam")), 404);
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");
}

// A start holds the operation lock through its build: the status of one
// pipeline waits for it, the status of all does not. The start is held in
// its window look-up, on a window fixture that answers only when released.
TEST(WebApiMode, HeldStartKeepsTheStatusOfOneWaitingButNotTheList) {
  qortest::TempDir files;
  qortest::HeldFifo fixture(files.file("windows.fifo"));
  ASSERT_TRUE(fixture.ok());
  EngineSetup setup;
  setup.env = {{"QOR_WINDOWS_FIXTURE", fixture.path()}};
  WebApiEngine engine(setup);
  ASSERT_TRUE(engine.ok()) << engine.log();
  ASSERT_EQ(codeOf(engine.start("a", kFake)), 200);

  qortest::RawHttpReply held;
  std::thread starter([&] {
    held = engine.start("w",
                        "--video-source-type=window --video-source-name=Notes --audio-source-id=-1 "
                        "--streaming-protocol=fake");
  });
  EXPECT_TRUE(qortest::waitUntil([&] { return qortest::threadWaitsIn(engine.pid(), "wait_for_partner"); }, kPatience));

  // The start is held until released: a list that waited for it would never
  // be answered.
  const auto all = engine.request("GET", "/pipelines/status");
  EXPECT_EQ(codeOf(all), 200);
  EXPECT_LT(all.elapsed, kPatience / 2);
  EXPECT_EQ(json::parse(all.body, nullptr, false).size(), 1u) << all.body;

  const int one = qortest::connectLoopback(engine.port);
  ASSERT_GE(one, 0);
  ASSERT_TRUE(qortest::sendAll(one, WebApiEngine::requestText("GET", "/pipeline/status/a")));
  pollfd waiting{one, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 1000), 0) << "the status of one pipeline was answered during a start";

  fixture.release("");  // no window named Notes
  bool closed = false;
  const auto answer = qortest::parseRawHttpReply(qortest::readUntilClosed(one, kPatience, &closed));
  close(one);
  EXPECT_EQ(codeOf(answer), 200) << answer.raw;
  EXPECT_EQ(ordered_json::parse(answer.body, nullptr, false).value("pipelineId", ""), "a");
  starter.join();
  EXPECT_EQ(codeOf(held), 404) << held.raw;
  EXPECT_EQ(errorMessageOf(held), "Invalid window");
}

// The source routes with the stand-in machine behind them: windows of every
// process with their sizes (zero ones too) and escaped texts, devices with
// their ids escaped twice, and names that are no UTF-8 listed with U+FFFD
// instead of costing the whole list.
TEST(WebApiMode, SourceListsOverTheWire) {
  qortest::TempDir files;
  qortest::BackgroundProcess running = qortest::runProgramNamed(files, "Deck \xff.exe", 60);
  ASSERT_GT(running.pid(), 0);
  const std::string pid = std::to_string(running.pid());
  files.write("windows.txt", "0x10\t" + pid + "\t1280x720\tve\tDeck \"Q3\" \\ draft\n" + "0x20\t" + pid +
                                 "\t0x0\tve\tminimised\n" + "0x30\t" + pid + "\t640x480\t-\thidden\n" +
                                 "0x40\t999999999\t300x200\tve\tCaf\xc3\xa9/tab\n");
  files.write("devices.txt",
              "Video/Source\tksvideosrc\tdevice-path\tcam\\01/x\t-\tCam \xff one\n"
              "Source/Monitor\td3d11screencapturesrc\tmonitor-index\t0\tdisplay.size.width=(int)1920, "
              "display.size.height=(int)1080\tScreen\n");
  EngineSetup setup;
  setup.env = {{"QOR_WINDOWS_FIXTURE", files.file("windows.txt")}, {"QOR_STANDIN_DEVICES", files.file("devices.txt")}};
  WebApiEngine engine(setup);
  ASSERT_TRUE(engine.ok()) << engine.log();

  const auto windows = engine.request("GET", "/source/window");
  EXPECT_EQ(codeOf(windows), 200) << windows.raw;
  EXPECT_EQ(
      windows.body,
      "[{\"id\":\"16\",\"application\":\"Deck \xef\xbf\xbd.exe\",\"label\":\"Deck \\\"Q3\\\" \\\\ draft\","
      "\"width\":1280,\"height\":720},"
      "{\"id\":\"32\",\"application\":\"Deck \xef\xbf\xbd.exe\",\"label\":\"minimised\",\"width\":0,\"height\":0},"
      "{\"id\":\"64\",\"application\":\"unknown\",\"label\":\"Caf\xc3\xa9/tab\",\"width\":300,\"height\":200}]");

  ordered_json devices;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        return (devices = ordered_json::parse(engine.request("GET", "/source/device").body, nullptr, false)).size() ==
               2;
      },
      kPatience, 50ms))
      << devices.dump();
  EXPECT_EQ(
      devices.dump(),
      R"([{"name":"Cam )"
      "\xef\xbf\xbd"
      R"( one","type":"video","module":"default","id":"cam\\\\\\\\01\\/x"},)"
      R"({"name":"Screen","type":"monitor","module":"default","id":"0","idx":"0","width":"1920","height":"1080"}])");
}

// What a front end's requests get over the wire: a route text matches
// wherever it stands in the target, a target that begins with an id
// route's prefix names a pipeline by all that follows, and an id is taken
// as it stands (its percent-decoded form only when no pipeline holds it).
// Every id a start takes can be found and stopped again.
TEST(WebApiMode, RoutesByContainmentAndIdsAsTheyStand) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  for (const std::string id : {"50%", "a/b", "", "x/info/app", "my cam", "a%20b", "a b"}) {
    const auto reply = engine.start(id, kFake);
    ASSERT_EQ(codeOf(reply), 200) << json(id).dump() << ": " << reply.raw;
  }
  enum class Answer { Info, StatusOf, MetricsOf, List, Empty, Failure };
  struct Row {
    const char* what;
    std::string method, target, body;
    int code;
    Answer answer;
    std::string detail;  // the pipeline's id, or the error's message
  };
  const std::string notFound = "Pipeline not found";
  const Row rows[] = {
      {"info under a version prefix", "GET", "/v1/info/app", "", 200, Answer::Info, ""},
      {"info with a final slash", "GET", "/info/app/", "", 200, Answer::Info, ""},
      {"info with a query", "GET", "/info/app?x=1", "", 200, Answer::Info, ""},
      {"all statuses with a final slash", "GET", "/pipelines/status/", "", 200, Answer::List, ""},
      {"delete under a version prefix", "DELETE", "/v1/pipeline/x", "", 404, Answer::Failure, notFound},
      {"a percent sign as it stands", "GET", "/pipeline/status/50%", "", 200, Answer::StatusOf, "50%"},
      {"the empty id", "GET", "/pipeline/status", "", 200, Answer::StatusOf, ""},
      {"an id that holds a route text", "GET", "/pipeline/status/x/info/app", "", 200, Answer::StatusOf, "x/info/app"},
      {"metrics of an id that holds a route text", "GET", "/pipeline/metrics/x/info/app", "", 200, Answer::MetricsOf,
       "x/info/app"},
      {"an encoded blank", "GET", "/pipeline/status/my%20cam", "", 200, Answer::StatusOf, "my cam"},
      // The id as it stands comes first: "a%20b" is a pipeline of its own
      // beside "a b".
      {"an escape that an id holds", "GET", "/pipeline/status/a%20b", "", 200, Answer::StatusOf, "a%20b"},
      {"an encoded percent sign", "GET", "/pipeline/status/a%2520b", "", 200, Answer::StatusOf, "a%20b"},
      {"a bad escape is an id no pipeline holds", "GET", "/pipeline/status/a%zz", "", 404, Answer::Failure, notFound},
      {"a lone percent sign of no pipeline", "GET", "/pipeline/metrics/7%", "", 404, Answer::Failure, notFound},
      {"the empty id stopped", "POST", "/pipeline/stop", R"({"pipelineId":""})", 200, Answer::Empty, ""},
      {"two segments deleted", "DELETE", "/pipeline/a/b", "", 200, Answer::Empty, ""},
      {"two segments gone", "GET", "/pipeline/status/a/b", "", 404, Answer::Failure, notFound},
      {"an encoded blank deleted", "DELETE", "/pipeline/my%20cam", "", 200, Answer::Empty, ""},
      {"an encoded blank gone", "GET", "/pipeline/status/my%20cam", "", 404, Answer::Failure, notFound},
      {"a bad escape deleted is no pipeline", "DELETE", "/pipeline/50%zz", "", 404, Answer::Failure, notFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto reply = engine.request(row.method, row.target, row.body);
    ASSERT_EQ(codeOf(reply), row.code) << reply.raw;
    const ordered_json body = ordered_json::parse(reply.body, nullptr, false);
    switch (row.answer) {
      case Answer::Info:
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"name", "version"})) << reply.body;
        EXPECT_EQ(body.value("name", ""), "Corvant");
        break;
      case Answer::StatusOf:
        EXPECT_EQ(body.value("pipelineId", "<none>"), row.detail) << reply.body;
        EXPECT_EQ(body.value("pipelineParameters", ""), kFake) << reply.body;
        break;
      case Answer::MetricsOf:
        EXPECT_EQ(body.value("pipelineId", "<none>"), row.detail) << reply.body;
        EXPECT_EQ(body["statistics"], ordered_json::array()) << reply.body;
        break;
      case Answer::List: EXPECT_TRUE(body.is_array()) << reply.body; break;
      case Answer::Empty: EXPECT_EQ(reply.body, ""); break;
      case Answer::Failure: EXPECT_EQ(errorMessageOf(reply), row.detail); break;
    }
  }
  // The stop reached the pipeline of the empty id.
  const ordered_json emptyId = ordered_json::parse(engine.request("GET", "/pipeline/status").body, nullptr, false);
  EXPECT_NE(emptyId.value("pipelineStopTimestamp", ""), "") << emptyId.dump();
  std::vector<std::string> listed;
  for (const auto& entry : json::parse(engine.request("GET", "/pipelines/status").body, nullptr, false))
    listed.push_back(entry.value("pipelineId", "<none>"));
  EXPECT_EQ(listed, (std::vector<std::string>{"", "50%", "a b", "a%20b", "x/info/app"}));
  engine.type("q\n");
  EXPECT_EQ(engine.waitForExit(10s), 0) << engine.log();
}

// Every byte but the unreserved ones as %XX, as HTTP libraries write a path
// segment.
std::string percentEncoded(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += char(c);
    } else {
      encoded += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return encoded;
}

// Ids as a client library encodes them in a path (blanks, UTF-8, control
// characters, a NUL) are found through that form, stopped by the id as it
// stands in the body, and deleted through the target again.
TEST(WebApiMode, EncodedIdsAreFoundStoppedAndDeleted) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  const std::string ids[] = {"my cam",    "caf\xc3\xa9 \xe2\x84\x96 1", "50% off",
                             "tab\there", std::string("n\0l", 3),       std::string(600, 'x')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(json(id).dump());
    const std::string target = percentEncoded(id);
    ASSERT_EQ(codeOf(engine.start(id, kFake)), 200);
    EXPECT_EQ(engine.status(target).value("pipelineId", ""), id);
    const auto metrics = engine.request("GET", "/pipeline/metrics/" + target);
    EXPECT_EQ(codeOf(metrics), 200) << metrics.raw;
    EXPECT_EQ(ordered_json::parse(metrics.body, nullptr, false).value("pipelineId", ""), id);
    EXPECT_EQ(codeOf(engine.request("POST", "/pipeline/stop", json{{"pipelineId", id}}.dump())), 200);
    const auto stopped = engine.status(target);
    EXPECT_NE(stopped.value("pipelineStatus", ""), "Running") << stopped.dump();
    EXPECT_EQ(codeOf(engine.request("DELETE", "/pipeline/" + target)), 200);
    const auto gone = engine.request("GET", "/pipeline/status/" + target);
    EXPECT_EQ(codeOf(gone), 404);
    EXPECT_EQ(errorMessageOf(gone), "Pipeline not found");
  }
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");
  engine.type("q\n");
  EXPECT_EQ(engine.waitForExit(10s), 0) << engine.log();
}

// A web page the user visits can have the browser send the API requests:
// simple cross-origin ones (a text/plain POST needs no preflight), or, once
// its own name is rebound to 127.0.0.1, ones whose answers it reads. On its
// loopback address the engine refuses a Host that is no loopback name and
// an http or https Origin of another host, before anything is done; what
// the front end sends (no Origin, a loopback origin, "null", no Host at
// all in HTTP/1.0) is answered as ever, cross-origin fields included.
TEST(WebApiMode, ServesLoopbackHostsAndOriginsOnly) {
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  const std::string shot = engine.workingFile("page.jpg");
  const std::string startBody = json{
      {"pipelineId", "page"},
      {"pipelineParams",
       "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot --snapshot-path=" +
           shot}}.dump();
  const auto raw = [&](const std::string& method, const std::string& target, const std::string& fields,
                       const std::string& body = "", const std::string& version = "HTTP/1.1") {
    std::string text = method + " " + target + " " + version + "\r\n" + fields + "Connection: close\r\n";
    if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return qortest::rawHttpExchange(engine.port, text + "\r\n" + body, 20000ms);
  };
  const std::string loopbackHost = "Host: 127.0.0.1:" + std::to_string(engine.port) + "\r\n";

  // The attack as a page mounts it: refused, and nothing started or written.
  const auto rebound = raw("POST", "/pipeline/start",
                           "Host: attacker.example:55301\r\nOrigin: http://attacker.example\r\n"
                           "Content-Type: text/plain\r\n",
                           startBody);
  EXPECT_EQ(rebound.statusLine, "HTTP/1.1 403 Forbidden") << rebound.raw;
  EXPECT_EQ(errorMessageOf(rebound), "Host is not a loopback name or address");
  const auto crossOrigin = raw("POST", "/pipeline/start",
                               loopbackHost + "Origin: https://example.com\r\nContent-Type: text/plain\r\n", startBody);
  EXPECT_EQ(crossOrigin.statusLine, "HTTP/1.1 403 Forbidden") << crossOrigin.raw;
  EXPECT_EQ(errorMessageOf(crossOrigin), "Origin is not a loopback origin");
  EXPECT_EQ(engine.request("GET", "/pipelines/status").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(shot));

  struct Row {
    const char* what;
    std::string fields;
    int code;  // for GET /info/app; OPTIONS answers 200 with no body where this is 200
  };
  const Row rows[] = {
      {"foreign Host", "Host: attacker.example:55301\r\n", 403},
      {"foreign Host by address", "Host: 192.0.2.7\r\n", 403},
      {"web origin", loopbackHost + "Origin: https://example.com\r\n", 403},
      {"no Origin", loopbackHost, 200},
      {"localhost with a port", "Host: localhost:" + std::to_string(engine.port) + "\r\n", 200},
      {"a loopback origin", loopbackHost + "Origin: http://localhost:3000\r\n", 200},
      {"the null origin", loopbackHost + "Origin: null\r\n", 200},
      {"a desktop front end's origin", loopbackHost + "Origin: app://front-end\r\n", 200},
  };
  for (const Row& row : rows) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      SCOPED_TRACE(std::string(row.what) + ", " + method);
      const auto reply = raw(method, "/info/app", row.fields);
      EXPECT_EQ(codeOf(reply), row.code) << reply.raw;
      if (row.code == 403) {
        EXPECT_EQ(reply.fieldNames(),
                  (std::vector<std::string>{"Connection", "Server", "Content-Type", "Content-Length"}));
        EXPECT_NE(errorMessageOf(reply), "") << reply.raw;
        continue;
      }
      EXPECT_EQ(reply.field("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(reply.field("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, DELETE");
      if (method == "GET") {
        EXPECT_EQ(ordered_json::parse(reply.body, nullptr, false).value("name", ""), "Corvant") << reply.body;
      } else {
        EXPECT_EQ(reply.body, "");
      }
    }
  }
  // A front end that speaks HTTP/1.0 and sends no Host.
  const auto old = raw("GET", "/info/app", "", "", "HTTP/1.0");
  EXPECT_EQ(old.statusLine, "HTTP/1.0 200 OK") << old.raw;
  // A start from a loopback origin is made.
  const auto started =
      raw("POST", "/pipeline/start", loopbackHost + "Origin: http://localhost:3000\r\nContent-Type: text/plain\r\n",
          json{{"pipelineId", "front"}, {"pipelineParams", kFake}}.dump());
  EXPECT_EQ(codeOf(started), 200) << started.raw;
  EXPECT_EQ(engine.status("front").value("pipelineId", ""), "front");
  engine.type("q\n");
  EXPECT_EQ(engine.waitForExit(10s), 0) << engine.log();
}

// In "pipelineParams" a path in one pair of double quotes is the path they
// hold, as its element gets it: the picture is written there, the sound file
// (a blank in its name, its type named) plays. A window title in quotes is
// read with them, as the window is looked for by the engine itself: no
// window's title holds them.
TEST(WebApiMode, PathsInQuotesReachTheirElements) {
  qortest::TempDir files;
  files.write("a tone.wav", qortest::wavFile(16000));
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  const auto shot = engine.start("shot",
                                 "--video-source-type=test --audio-source-id=-1 --streaming-protocol=snapshot "
                                 "--snapshot-path=\"" +
                                     files.file("a shot.jpg") + "\"");
  EXPECT_EQ(codeOf(shot), 200) << shot.raw << engine.log();
  std::string image;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        image = qortest::readFile(files.file("a shot.jpg"));
        return image.size() >= 4;
      },
      kPatience));
  EXPECT_EQ(image.substr(0, 3), "\xFF\xD8\xFF");
  const auto sound = engine.start("sound",
                                  "--video-source-type=test --audio-source-type=file --audio-source-file-format=wav "
                                  "--streaming-protocol=fake --audio-source-file-path=\"" +
                                      files.file("a tone.wav") + "\"");
  ASSERT_EQ(codeOf(sound), 200) << sound.raw << engine.log();
  EXPECT_TRUE(
      qortest::waitUntil([&] { return engine.status("sound").value("pipelineStatus", "") == "Running"; }, kPatience))
      << engine.status("sound").dump();
  const auto window = engine.start("window",
                                   "--video-source-type=window --video-source-name=\"Any Window\" "
                                   "--audio-source-id=-1 --streaming-protocol=fake");
  EXPECT_EQ(codeOf(window), 404) << window.raw;
  EXPECT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
}

// A sound file whose path would be a printf format to its reader: a start
// with it plays exactly that file, and the server and the pipelines beside
// it go on (a start like this once brought the whole server down).
TEST(WebApiMode, SoundFilePathsWithPercentSignsPlayBesideOtherPipelines) {
  qortest::TempDir files;
  WebApiEngine engine;
  ASSERT_TRUE(engine.ok()) << engine.log();
  ASSERT_EQ(codeOf(engine.start("beside", kFake)), 200);
  // The ids are plain: the paths are what is at stake, not the routes.
  const std::pair<const char*, const char*> starts[] = {
      {"wav-s", "p%s%s%s%s%s.wav"}, {"wav-n", "p%n.wav"}, {"wav-d", "p%d.wav"}, {"wav-end", "100%"}};
  for (const auto& [id, name] : starts) {
    SCOPED_TRACE(name);
    files.write(name, qortest::wavFile(16000));
    const std::string params =
        "--video-source-type=test --audio-source-type=file --audio-source-file-format=wav --streaming-protocol=fake "
        "--audio-source-file-path=" +
        files.file(name);
    const auto reply = engine.start(id, params);
    ASSERT_EQ(codeOf(reply), 200) << reply.raw << engine.log();
    EXPECT_TRUE(qortest::waitUntil([&, id = id] { return engine.status(id).value("pipelineStatus", "") == "Running"; },
                                   kPatience))
        << engine.status(id).dump();
  }
  // A second later every one still plays: none of them read another file,
  // or none at all, and failed.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(engine.waitForExit(0ms), -1) << "the engine ended: " << engine.log();
  for (const char* id : {"beside", "wav-s", "wav-n", "wav-d", "wav-end"}) {
    const ordered_json status = engine.status(id);
    EXPECT_EQ(status.value("pipelineStatus", ""), "Running") << id << ": " << status.dump();
    EXPECT_EQ(status.value("pipelineErrorCode", -1), 0) << id;
  }
  EXPECT_EQ(codeOf(engine.request("POST", "/pipelines/stop")), 200);
  engine.type("q\n");
  EXPECT_EQ(engine.waitForExit(10s), 0) << engine.log();
}

// With its ten ports taken the mode has no server: it says so and ends
// with 1 at once, instead of running on until a signal ends it with 0.
TEST(WebApiMode, TenPortsTakenEndTheModeWithOne) {
  PortHolder holder;
  const int first = holder.holdRange(10, 10);
  ASSERT_GT(first, 0);
  qortest::TempDir dir;
  qortest::ProcessOptions options;
  options.env = {{"GST_REGISTRY", dir.file("registry.bin")}};
  options.workingDirectory = dir.path();
  options.timeout = kStartUp;
  const auto result =
      qortest::runProcess({QOR_CORVANT, "--web-api-mode", "--web-api-port=" + std::to_string(first)}, options);
  EXPECT_FALSE(result.timedOut) << "still running after " << kStartUp.count() << " ms: " << result.out;
  EXPECT_EQ(result.exitCode & 0xFF, 1) << result.out << result.err;
  for (int port = first; port < first + 10; ++port) {
    EXPECT_NE(result.out.find("Port " + std::to_string(port) + " is already in use. Trying another port.\n"),
              std::string::npos)
        << port << ": " << result.out;
  }
  EXPECT_EQ(result.out.find("listening on port"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("[qorapp-webserver] not listening: no port from " + std::to_string(first) + " to " +
                            std::to_string(first + 9) + " could be used on 127.0.0.1\n"),
            std::string::npos)
      << result.err;
}

}  // namespace
