// Table rows name only the columns they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// `mirro api start` against the presentation stand-in, spoken to through
// raw sockets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "ppt_standin.hpp"
#include "qortest/RawHttp.h"
#include "qortest/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace mirro::testing;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHealth = "/mirro/api/v1/ppt/health";
const std::string kShows = "/mirro/api/v1/ppt/slideshows";
const std::string kNext = "/mirro/api/v1/ppt/slideshows/action/next";
const std::string kPrevious = "/mirro/api/v1/ppt/slideshows/action/previous";
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
// How long a line the server logs may take to land: milliseconds when idle.
constexpr auto kLogCeiling = 30s;

std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

class InFlight;

class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = (dir_ / "standin.json").string();
    mirro::standin::WriteState(state_, json::object());
    std::ofstream(dir_ / "deck.pptx") << "slides=3\n";
    std::ofstream(dir_ / "other.pptx") << "slides=5\n";
    std::ofstream(dir_ / "notes.txt") << "x";
    fs::create_directories(dir_ / "folder.pptx");
  }
  void TearDown() override { server_.reset(); }

  // out names the file in the working folder that gets standard output.
  void Start(const std::vector<std::string>& args = {"-v", "api", "start", "-p"}, const std::string& state = "-",
             const std::string& out = "out.log") {
    port_ = qortest::freeLoopbackPort();
    auto argv = MirroArgs(args);
    argv.push_back(std::to_string(port_));
    outFile_ = dir_ / out;
    server_ = std::make_unique<qortest::BackgroundProcess>(argv, outFile_.string(), (dir_ / "err.log").string(),
                                                           MirroOptions(dir_.string(), state == "-" ? state_ : state));
    ASSERT_TRUE(WaitListening(port_)) << server_->readOut();
  }
  std::string Output() const { return server_->readOut(); }
  // The server with a show of 1000 slides open, so that no step meets its
  // end (where a step waits out the program's lag before it gives up).
  void StartOnALongShow() {
    std::ofstream(dir_ / "long.pptx") << "slides=1000\n";
    Start();
    ASSERT_EQ(Call("POST", kShows, Open("long.pptx")).status, 200);
  }
  // On the server of StartOnALongShow: count steps on connections of their
  // own, each taking the program stepMs. When this returns the server has
  // read them all, and each has taken the show it works on (the one open
  // now) and waits for it or is under way on it.
  bool SlowStepsInFlight(std::unique_ptr<InFlight>& steps, int count, int stepMs);
  // An open of other.pptx, with the show's GET and the API's health sent
  // side by side once the server is at work on the open, and the show's GET
  // again once the open is answered; each timed from its sending.
  struct OpenAndReads {
    HttpReply open, during, health, after;
    double openMs = 0, duringMs = 0, healthMs = 0, afterMs = 0;
  };
  OpenAndReads OpenWithReads(std::chrono::milliseconds ceiling);
  // Each answered as the API answers, the show's GET after the open from
  // the show it opened, and each within the bound (0: none). The show's GET
  // beside the open reads the show it replaces, or the one it opens (which,
  // asked for before it runs, is no presentation open yet).
  void ExpectAnswered(const OpenAndReads& r, const std::string& what, double withinMs) {
    std::printf(
        "%s: open answered after %.0f ms; beside it the show's GET after %.0f ms, the API's health after %.0f ms; "
        "the show's GET after it %.0f ms\n",
        what.c_str(), r.openMs, r.duringMs, r.healthMs, r.afterMs);
    EXPECT_EQ(r.open.status, 200) << r.open.body;
    EXPECT_TRUE(r.during.status == 200 || r.during.status == 404) << r.during.status << " " << r.during.body;
    EXPECT_EQ(r.health.status, 200) << r.health.body;
    EXPECT_EQ(r.after.status, 200) << r.after.body;
    if (r.after.status == 200) {
      EXPECT_EQ(json::parse(r.after.body).at("filePath"), (dir_ / "other.pptx").string());
    }
    if (withinMs > 0) {
      for (const double ms : {r.openMs, r.duringMs, r.healthMs, r.afterMs}) EXPECT_LT(ms, withinMs);
    }
  }
  // Where the stand-in's show of the named file stands.
  int Position(const std::string& name) const {
    const json state = mirro::standin::ReadState(state_);
    for (const json& p : state.at("presentations"))
      if (p.at("name") == name) return p.at("show").at("position").get<int>();
    return 0;
  }

  HttpReply Call(const std::string& method, const std::string& target, const std::string& body = "",
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!body.empty() && headers.empty()) headers = kJson;
    return Exchange(port_, RawRequest(method, target, headers, body));
  }

  std::string Open(const std::string& path) { return json{{"filePath", path}}.dump(); }

  qortest::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string state_;
  int port_ = 0;
  fs::path outFile_;
  std::unique_ptr<qortest::BackgroundProcess> server_;
};

std::string Quoted(const std::string& message) { return json(message).dump() + "\n"; }

TEST_F(ApiServer, ValidatorRefusesWhatTheDocumentDoesNotDeclare) {
  Start();
  struct Row {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string message;     // exact, when set
    std::string messageHas;  // a piece of it otherwise
    bool withLength = true;
  };
  std::string nested(10000, '[');
  nested += std::string(10000, ']');
  std::string manyValues = R"({"filePath":"deck.pptx","x":[0)";
  for (int i = 0; i < 1100; ++i) manyValues += ",0";
  manyValues += "]}";
  const std::vector<Row> rows = {
      {"unknown path", "GET", "/nope", {}, "", 404, "no matching operation was found"},
      {"outer health with a slash goes inside", "GET", "/health/", {}, "", 404, "no matching operation was found"},
      {"declared path with a slash", "GET", kHealth + "/", {}, "", 404, "no matching operation was found"},
      {"wrong method", "PUT", kShows, {}, "", 405, "method not allowed"},
      {"OPTIONS without a preflight", "OPTIONS", kShows, {{"Origin", "http://x"}}, "", 405, "method not allowed"},
      {"missing body", "POST", kShows, {}, "", 400, "request body has an error: value is required but missing"},
      {"missing body, no length at all",
       "POST",
       kShows,
       {},
       "",
       400,
       "request body has an error: value is required but missing",
       "",
       false},
      {"wrong media type",
       "POST",
       kShows,
       {{"Content-Type", "text/plain"}},
       "{}",
       400,
       "request body has an error: header Content-Type has unexpected value: \"text/plain\""},
      {"no media type",
       "POST",
       kShows,
       {{"X-None", "1"}},
       "{}",
       400,
       "",
       "header Content-Type has unexpected value: \"\""},
      {"path not a text", "POST", kShows, kJson, R"({"filePath":5})", 400,
       "request body has an error: doesn't match schema: Error at \"/filePath\": value must be a string"},
      {"body not an object", "POST", kShows, kJson, "[1]", 400,
       "request body has an error: doesn't match schema: Error at \"/\": value must be an object"},
      {"body no JSON", "POST", kShows, kJson, "not json", 400, "", "failed to decode request body"},
      {"body not UTF-8", "POST", kShows, kJson, "{\"filePath\":\"\xff\xfe\"}", 400, "",
       "failed to decode request body"},
      {"body nested 10000 deep", "POST", kShows, kJson, nested, 400, "", "nesting deeper than"},
      {"body just within the bound", "POST", kShows, kJson, std::string((1 << 20) - 1, 'x'), 400, "",
       "failed to decode request body"},
      {"body of more values than any request needs", "POST", kShows, kJson, manyValues, 400,
       "request body has an error: failed to decode request body: more than 1024 values"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpReply r = Exchange(port_, RawRequest(row.method, row.target, row.headers, row.body, row.withLength));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    // Refused before the header stages run.
    EXPECT_FALSE(r.Has("X-API-Version"));
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    // Every refusal is one JSON string, valid UTF-8 whatever came in.
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(r.body)) << r.body.substr(0, 200);
    ASSERT_TRUE(parsed.is_string());
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, Quoted(row.message));
    }
    if (!row.messageHas.empty()) {
      EXPECT_NE(parsed.get<std::string>().find(row.messageHas), std::string::npos) << parsed;
    }
  }
  // Past the body bound the server refuses on its own.
  const HttpReply big = Call("POST", kShows, std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(Output().find("ERR Request Validation failed error=method not allowed"), std::string::npos);
}

TEST_F(ApiServer, HealthOutsideTheChainAndTheHeadersOfEachStage) {
  Start();
  const HttpReply outer = Call("GET", "/health");
  EXPECT_EQ(outer.status, 200);
  EXPECT_EQ(outer.body, "OK");
  EXPECT_FALSE(outer.Has("X-API-Version"));
  EXPECT_FALSE(outer.Has("Vary"));

  const HttpReply r = Call("GET", kHealth, "", {{"Origin", "http://front.example"}, {"If-None-Match", "x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"isPptFileFound\":true,\"isPptInstalled\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Vary", "Origin"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "*"},
  };
  expected.insert(expected.end(), FixedHeaders().begin(), FixedHeaders().end());
  for (const auto& [name, value] : expected) EXPECT_EQ(r.Header(name), value) << name;
  EXPECT_FALSE(r.Has("Access-Control-Allow-Credentials"));

  const HttpReply pre = Call("OPTIONS", kShows, "",
                             {{"Origin", "http://front.example"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "300");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_FALSE(pre.Has("X-API-Version"));
  EXPECT_EQ(pre.body, "");
  ASSERT_TRUE(server_->waitForOutput("uri=/mirro/api/v1/ppt/slideshows", kLogCeiling));
  const std::string log = Output();
  EXPECT_NE(log.find("method=OPTIONS"), std::string::npos);
  EXPECT_EQ(log.find("Request Validation failed"), std::string::npos) << "the preflight never reaches the validator";
}

TEST_F(ApiServer, RequestIdsAndClientAddressInTheRequestLog) {
  Start();
  Call("GET", kHealth, "", {{"X-Request-Id", "abc"}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  Call("GET", kHealth);
  Call("GET", kHealth, "", {{"X-Real-IP", "not-an-ip"}});
  // A request's last line may land just after its answer.
  ASSERT_TRUE(
      qortest::waitUntil([&] { return Occurrences(Output(), "INF request responded") >= 3; }, kLogCeiling, 20ms))
      << Output();
  const std::string log = Output();
  EXPECT_NE(log.find("remote-address=203.0.113.7 requestId=abc"), std::string::npos) << log;
  std::regex idRe("INF new request received .*remote-address=(\\S+) requestId=(\\S+)/(\\S{10})-(\\d{6})");
  std::vector<std::smatch> made;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::pair<std::string, int>> ids;
  for (const auto& line : lines) {
    std::smatch m;
    if (!std::regex_search(line, m, idRe)) continue;
    ids.emplace_back(m[2].str() + "/" + m[3].str(), std::stoi(m[4].str()));
    EXPECT_EQ(m[1].str().rfind("127.0.0.1:", 0), 0u) << "an address that is no IP is ignored";
  }
  ASSERT_EQ(ids.size(), 2u) << log;
  EXPECT_EQ(ids[0].first, ids[1].first);
  EXPECT_EQ(ids[1].second, ids[0].second + 1);
  EXPECT_NE(log.find("INF request responded"), std::string::npos);
  EXPECT_NE(log.find("bytes=46"), std::string::npos);
}

TEST_F(ApiServer, LifecycleOfTwoPresentations) {
  Start();
  auto view = [](const HttpReply& r) { return json::parse(r.body); };
  const std::string notOpen = R"({"code":"powerpoint.error.noPresentationOpen","message":"no presentation is open"})"
                              "\n";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", kShows}, {"DELETE", kShows}, {"POST", kNext}, {"POST", kPrevious}}) {
    const HttpReply r = Call(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, notOpen);
  }
  const HttpReply none = Call("POST", kShows, "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(view(none)["code"], "powerpoint.error.fileNotFound");

  HttpReply r = Call("POST", kShows, Open("deck.pptx"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(view(r)["filePath"], (dir_ / "deck.pptx").string());
  EXPECT_EQ(view(r)["currentSlide"], 1);
  EXPECT_EQ(view(r)["isFirst"], true);
  EXPECT_EQ(view(r)["totalSlides"], 3);
  EXPECT_EQ(view(r).size(), 12u);
  for (int slide = 2; slide <= 3; ++slide) {
    r = Call("POST", kNext);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(view(r)["currentSlide"], slide);
  }
  EXPECT_EQ(view(r)["isLast"], true);
  r = Call("POST", kPrevious);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(view(r)["currentSlide"], 2);
  r = Call("GET", kShows);
  EXPECT_EQ(view(r)["currentSlide"], 2);
  EXPECT_EQ(view(r)["windowName"], "PowerPoint Slide Show - [deck.pptx]");

  // The second presentation replaces the first; the body's path is
  // checked before anything is replaced.
  const std::vector<std::tuple<std::string, int, std::string>> refused = {
      {"missing.pptx", 404, "powerpoint.error.fileNotFound"},
      {"notes.txt", 400, "powerpoint.error.fileExtUnsupported"},
      {"folder.pptx", 400, "powerpoint.error.isDirectory"},
      {"x\\..\\deck.pptx", 400, "powerpoint.error.mirroUnknown"},
      {std::string("notes.txt\0.pptx", 15), 400, "powerpoint.error.mirroUnknown"},
  };
  for (const auto& [path, status, code] : refused) {
    SCOPED_TRACE(path);
    r = Call("POST", kShows, Open(path));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(view(r)["code"], code);
    r = Call("GET", kShows);
    EXPECT_EQ(view(r)["filePath"], (dir_ / "deck.pptx").string()) << "the shared application was kept";
  }
  r = Call("POST", kShows, Open((dir_ / "other.pptx").string()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(view(r)["totalSlides"], 5);
  r = Call("GET", kShows);
  EXPECT_EQ(view(r)["windowName"], "PowerPoint Slide Show - [other.pptx]");
  // Without a path the last one is opened again.
  r = Call("POST", kShows, R"({"filePath":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(view(r)["filePath"], (dir_ / "other.pptx").string());

  r = Call("DELETE", kShows);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"cpuArch":"","currentSlide":0,"endSlide":0,"filePath":"","isFirst":false,"isLast":false,"os":"","rangeType":"","showType":"","startSlide":0,"totalSlides":0,"windowName":""})"
      "\n");
  r = Call("DELETE", kShows);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, notOpen);
}

TEST_F(ApiServer, HealthWithoutThePresentationProgram) {
  Start({"api", "start", "-p"}, "");
  const HttpReply r = Call("GET", kHealth);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"code":"powerpoint.error.pptNotInstalled","message":"powerpoint is not installed"})"
                    "\n");
}

// The two calls last 3 s and 15 s: each is seen to be in progress, by its log
// line, before the request to end is sent, and the margins on both sides of
// the 10 s are seconds wide.
TEST_F(ApiServer, TerminateWaitsForAnAnswerInProgressUpToTenSeconds) {
  struct Row {
    int delayMs;
    int exit;
    bool answered;
  };
  for (const Row& row : {Row{3000, 0, true}, Row{15000, 1, false}}) {
    SCOPED_TRACE(row.delayMs);
    Start();
    ASSERT_EQ(Call("POST", kShows, Open("deck.pptx")).status, 200);
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = row.delayMs; });
    HttpReply slow;
    std::atomic<bool> answered{false};
    std::thread client([&] {
      slow = Call("POST", kNext);
      answered = true;
    });
    ASSERT_TRUE(server_->waitForOutput("uri=" + kNext, kLogCeiling)) << Output();
    const auto start = std::chrono::steady_clock::now();
    // New connections are refused while the call runs on: the listener is
    // closed before the answer goes out.
    std::atomic<bool> refusedInTime{false};
    std::thread probe([&] {
      qortest::waitUntil([&] { return Connect(port_) < 0; }, 30s, 20ms);
      refusedInTime = !answered;
    });
    const int code = server_->stop(SIGTERM, 30s);
    probe.join();
    const auto took = std::chrono::steady_clock::now() - start;
    client.join();
    EXPECT_TRUE(refusedInTime) << "a new connection was taken while the call ran";
    EXPECT_EQ(code, row.exit) << Output();
    EXPECT_EQ(slow.status == 200, row.answered);
    if (row.answered) {
      // Ended after the answer, not at the deadline: that is 10 s after the
      // request, and this was measured from before it.
      EXPECT_LT(took, 9s);
      EXPECT_NE(Output().find("Server gracefully stopped"), std::string::npos);
    } else {
      EXPECT_GE(took, 9500ms);
      EXPECT_NE(Output().find("FTL Error during server shutdown error=context deadline exceeded"), std::string::npos)
          << Output();
    }
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"] = json::object(); });
  }
}

TEST_F(ApiServer, PortErrors) {
  Start();
  const auto options = MirroOptions(dir_.string(), state_);
  const auto second = qortest::runProcess(MirroArgs({"api", "start", "-p", std::to_string(port_)}), options);
  EXPECT_EQ(second.exitCode & 0xFF, 2);
  EXPECT_NE(second.out.find("exit (2): port is already bound:listen tcp :" + std::to_string(port_) +
                            ": bind: address already in use\n"),
            std::string::npos)
      << second.out;
  for (const std::string port : {"abc", "70000"}) {
    const auto bad = qortest::runProcess(MirroArgs({"api", "start", "-p", port}), options);
    EXPECT_EQ(bad.exitCode & 0xFF, 3) << port;
    EXPECT_NE(bad.out.find("exit (3): port is invalid:listen tcp"), std::string::npos) << bad.out;
  }
  // The first server is untouched.
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

TEST_F(ApiServer, SlowClientsDoNotHoldUpOthers) {
  Start();
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const std::string partial = "POST " + kShows + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // A client that has not finished its header ties up nothing. A server
  // tied up by the slow clients answers only once it has cut them off, at
  // their 10 s header bound: the answers must come while all of them are
  // still connected, and the quickest of a few (a loaded machine's hiccup
  // does not count) well inside that bound; an idle machine answers within
  // a millisecond.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = Call("GET", "/health");
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_LT(quickest, 2s);
  int cutOff = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    cutOff += ::poll(&p, 1, 0) > 0;
  }
  EXPECT_EQ(cutOff, 0) << "slow clients were cut off before the answers came";
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Call("GET", kHealth).status, 200);
}

}  // namespace

namespace {

// Opens, reads and steps from several clients at once; every answer is one
// of the API's own, and the server stays up.
TEST_F(ApiServer, ConcurrentClientsShareOneApplication) {
  Start();
  std::atomic<int> odd{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) {
        HttpReply r;
        switch ((c + i) % 4) {
          case 0: r = Call("POST", kShows, Open(c % 2 ? "deck.pptx" : "other.pptx")); break;
          case 1: r = Call("GET", kShows); break;
          case 2: r = Call("POST", kNext); break;
          default: r = Call("GET", kHealth); break;
        }
        // An open does not wait for the requests at work on the show it
        // replaces, nor they for it: a step may meet the show that another
        // open of its file has opened and not yet started.
        const bool notYetStarted = r.status == 500 && r.body.find("noSlideshowRunning") != std::string::npos;
        if (r.status != 200 && r.status != 404 && r.status != 204 && !notYetStarted) ++odd;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(odd, 0) << Output().substr(0, 4000);
  EXPECT_EQ(Call("GET", "/health").status, 200);
  EXPECT_TRUE(server_->running());
}

}  // namespace

namespace {

TEST_F(ApiServer, MarkupCharactersAreEscapedInBodies) {
  Start();
  std::ofstream(dir_ / "q&a <draft>.pptx") << "slides=2\n";
  const HttpReply r = Call("POST", kShows, Open("q&a <draft>.pptx"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("PowerPoint Slide Show - [q\\u0026a \\u003cdraft\\u003e.pptx]"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('&'), std::string::npos);
  EXPECT_EQ(json::parse(r.body)["windowName"], "PowerPoint Slide Show - [q&a <draft>.pptx]");
}

}  // namespace

namespace {

std::string Chunked(const std::string& body, const std::string& trailer = "") {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
}

// Faults of the transport and of the chain that only a raw socket shows.
TEST_F(ApiServer, RawSocketTable) {
  Start();
  const std::string openDeck = R"({"filePath":"deck.pptx"})";
  // Kept alive, so that bytes read as a request of their own would be answered.
  auto keptAlive = [](const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    return raw + "\r\n" + body;
  };
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string longToken(1000000, 'a');
  struct Row {
    std::string name;
    std::string raw;
    bool halfClose = false;
    int status = 200;
    std::string bodyHas;
    bool alone = false;       // the only answer, and the connection closed after it
    std::size_t maxBody = 0;  // when set, the body is no longer
    std::string absent;       // a field the answer must not carry
  };
  const std::vector<Row> rows = {
      // Half-closed requests, one per route, in an order that lets each succeed.
      {"half-closed outer health", RawRequest("GET", "/health"), true, 200, "OK"},
      {"half-closed health", RawRequest("GET", kHealth), true, 200, "\"isPptInstalled\":true"},
      {"half-closed open", RawRequest("POST", kShows, kJson, openDeck), true, 200, "\"currentSlide\":1"},
      {"half-closed get", RawRequest("GET", kShows), true, 200, "\"currentSlide\":1"},
      {"half-closed next", RawRequest("POST", kNext), true, 200, "\"currentSlide\":2"},
      {"half-closed previous", RawRequest("POST", kPrevious), true, 200, "\"currentSlide\":1"},
      {"half-closed close", RawRequest("DELETE", kShows), true, 200, "\"currentSlide\":0"},
      // A body whose length cannot be known is refused, not run as a request.
      {"transfer coding gzip", keptAlive("POST", kShows, {{"Transfer-Encoding", "gzip"}}, smuggled), false, 400, "",
       true},
      {"chunked not the last coding",
       keptAlive("POST", kShows, {{"Transfer-Encoding", "chunked, gzip"}}, Chunked(smuggled)), false, 400, "", true},
      {"gzip beside a length",
       keptAlive("POST", kShows, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "0"}}, smuggled), false, 400, "",
       true},
      // A coding the server does not apply is not left on the body.
      {"gzip, chunked",
       keptAlive("POST", kShows, {{"Transfer-Encoding", "gzip, chunked"}, {"Content-Type", "application/json"}},
                 Chunked(openDeck) + smuggled),
       false, 501, "", true},
      // Only an HTTP/1.1 client waits to be asked for its body.
      {"HTTP/1.0 with Expect: 100-continue",
       "POST " + kShows +
           " HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(openDeck.size()) + "\r\n\r\n" + openDeck,
       false, 200, "", true},
      // Trailer fields are no header fields.
      {"content type only in the trailer",
       RawRequest("POST", kShows, {{"Transfer-Encoding", "chunked"}},
                  Chunked(openDeck, "Content-Type: application/json\r\n"), false),
       false, 400, "header Content-Type has unexpected value: \\\"\\\""},
      {"content type in the header, chunked",
       RawRequest("POST", kShows, {{"Transfer-Encoding", "chunked"}, {"Content-Type", "application/json"}},
                  Chunked(openDeck), false),
       false, 200, "\"currentSlide\":1"},
      // An HTTP/1.0 message framed by a transfer coding is answered, and the
      // connection closed after it however it asks to be kept.
      {"HTTP/1.0 with a transfer coding, kept alive",
       "POST " + kShows +
           " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
           "Content-Type: application/json\r\n\r\n" +
           Chunked(openDeck) + smuggled,
       false, 200, "", true},
      {"absolute-form target", RawRequest("GET", "http://127.0.0.1:" + std::to_string(port_) + kHealth), false, 200,
       "\"isPptInstalled\":true"},
      {"absolute-form target of the outer health", RawRequest("GET", "HTTP://front.example/health"), false, 200, "OK"},
      {"lower-case method", RawRequest("get", kHealth), false, 405, "\"method not allowed\"\n"},
      {"OPTIONS with a method but no Origin",
       RawRequest("OPTIONS", kShows, {{"Access-Control-Request-Method", "POST"}}), false, 405,
       "\"method not allowed\"\n", false, 0, "Access-Control-Max-Age"},
      {"a string of 1 MB with a control character at its end",
       RawRequest("POST", kShows, kJson, R"({"filePath":")" + longToken + "\x01\"}"), false, 400,
       "last read: '\\\"aaaa", false, 400},
      {"a number of 1 MB", RawRequest("POST", kShows, kJson, R"({"filePath":)" + std::string(1000000, '1') + "}"),
       false, 400, "number overflow parsing '1111", false, 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.alone) {
      const qortest::RawHttpReply r = qortest::rawHttpExchange(port_, row.raw, 30s);
      EXPECT_TRUE(r.closed);
      EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 " + std::to_string(row.status));
      std::size_t answers = 0;
      for (std::size_t at = 0; (at = r.raw.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++answers;
      EXPECT_EQ(answers, 1u) << r.raw;
      continue;
    }
    const HttpReply r = Exchange(port_, row.raw, 20s, row.halfClose);
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(row.bodyHas), std::string::npos) << r.body.substr(0, 300);
    if (row.maxBody) {
      EXPECT_LE(r.body.size(), row.maxBody) << r.body.substr(0, 300);
      EXPECT_NE(r.body.find("...(100000"), std::string::npos) << r.body;
    }
    if (!row.absent.empty()) {
      EXPECT_FALSE(r.Has(row.absent));
    }
  }
  // No request ends the server, whatever its bytes: the ones that cost it
  // the process or unbounded memory before are refused at their bound, and
  // a request on a new connection after each is answered.
  const std::string chunkedHealth = "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string smallFields;
  for (int i = 0; i < 2000; ++i) smallFields += "X-" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
  std::string fieldBurst;
  while (fieldBurst.size() < 120 * 1000) fieldBurst += "X: a\r\n";
  struct Refusal {
    std::string name, raw;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {"a trailer field of 65,534 bytes", chunkedHealth + "0\r\nX: " + std::string(65534, 't') + "\r\n\r\n", 431},
      {"a trailer field of 1,000,000 bytes", chunkedHealth + "0\r\nX: " + std::string(1000000, 't') + "\r\n\r\n", 431},
      {"a trailer field of 65,534 bytes through the chain",
       RawRequest("GET", kHealth, {{"Transfer-Encoding", "chunked"}}, "0\r\nX: " + std::string(65534, 't') + "\r\n\r\n",
                  false),
       431},
      {"a trailer of small fields past the header bound", chunkedHealth + "0\r\n" + smallFields + "\r\n", 431},
      {"a chunk-size line of 10 MB", chunkedHealth + "2;a=" + std::string(10000000, 'b') + "\r\nok\r\n0\r\n\r\n", 400},
      {"one burst of 120 KB of fields",
       "GET /health HTTP/1.1\r\nHost: x\r\n" + fieldBurst + "Connection: close\r\n\r\n", 431},
      {"a chunk-size line of 10,000 leading zeros", chunkedHealth + std::string(10000, '0') + "2\r\nok\r\n0\r\n\r\n",
       400},
      {"a last chunk of 10,000 zeros", chunkedHealth + std::string(10000, '0') + "\r\n\r\n", 400},
      {"no Host", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"a Host that is no authority", "GET /health HTTP/1.1\r\nHost: a b/c@d\r\nConnection: close\r\n\r\n", 400},
      {"two Host fields", "GET " + kHealth + " HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Exchange(port_, row.raw, 20s).status, row.status);
    EXPECT_EQ(Call("GET", "/health").status, 200) << "the server goes on";
  }
  EXPECT_TRUE(server_->running());

  // The error log quotes the same short prefix.
  std::istringstream log(Output());
  for (std::string line; std::getline(log, line);) EXPECT_LT(line.size(), 2000u) << line.substr(0, 300);
}

}  // namespace

namespace {

// How each operation maps a failure the stand-in is scripted to give, from
// the request to the answer. Rows run in order: each starts from the state
// the one before left.
TEST_F(ApiServer, HandlerErrorMapping) {
  Start();
  const std::string unknown = R"({"code":"powerpoint.error.mirroUnknown","message":"unknown error"})";
  const std::string notInstalled =
      R"({"code":"powerpoint.error.pptNotInstalled","message":"powerpoint is not installed"})";
  const std::string notOpen = R"({"code":"powerpoint.error.noPresentationOpen","message":"no presentation is open"})";
  struct Row {
    std::string name;
    std::function<void(json&)> script;
    std::string method, target, body;
    int status;
    std::string answer;  // exact body, a line feed added; empty: any
  };
  const std::vector<Row> rows = {
      {"open", [](json&) {}, "POST", kShows, Open("deck.pptx"), 200, ""},
      {"a step that fails", [](json& s) { s["fail"]["SlideShowView.Next"] = "no way"; }, "POST", kNext, "", 500,
       unknown},
      {"a step back that fails", [](json& s) { s["fail"]["SlideShowView.Previous"] = "no way"; }, "POST", kPrevious, "",
       500, unknown},
      {"a state read that fails: its table status", [](json& s) { s["fail"]["Slides.Count"] = "no way"; }, "GET",
       kShows, "", 500, unknown},
      {"close", [](json&) {}, "DELETE", kShows, "", 200, ""},
      // Closing let go of the application, so the next call looks for it anew.
      {"a state read without the program: its table status", [](json& s) { s["installed"] = false; }, "GET", kShows, "",
       503, notInstalled},
      {"a close that fails otherwise: 500, not the table's 503", [](json& s) { s["installed"] = false; }, "DELETE",
       kShows, "", 500, notInstalled},
      {"open without the program", [](json& s) { s["installed"] = false; }, "POST", kShows, Open("deck.pptx"), 503,
       notInstalled},
      {"a state read of a presentation no longer open: its table status", [](json&) {}, "GET", kShows, "", 404,
       notOpen},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mirro::standin::UpdateState(state_, [&](json& s) {
      s["fail"] = json::object();
      s["installed"] = true;
      row.script(s);
    });
    const HttpReply r = Call(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.answer.empty()) {
      EXPECT_EQ(r.body, row.answer + "\n");
    }
  }
}

// True-Client-IP before X-Real-IP before the first entry of X-Forwarded-For;
// the value chosen counts only when it is an IP address.
TEST_F(ApiServer, ClientAddressOrder) {
  Start();
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string address;  // "": the connection's own
  };
  const std::vector<Row> rows = {
      {{{"True-Client-IP", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "198.51.100.3"}},
       "198.51.100.1"},
      {{{"X-Real-IP", "198.51.100.2"}, {"X-Forwarded-For", "198.51.100.3"}}, "198.51.100.2"},
      {{{"X-Forwarded-For", "198.51.100.3, 10.0.0.1"}}, "198.51.100.3"},
      {{{"True-Client-IP", "2001:db8::1"}}, "2001:db8::1"},
      {{{"True-Client-IP", "not-an-ip"}, {"X-Real-IP", "198.51.100.2"}}, ""},
      {{}, ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto headers = rows[i].headers;
    headers.emplace_back("X-Request-Id", "row" + std::to_string(i));
    EXPECT_EQ(Call("GET", kHealth, "", headers).status, 200);
  }
  ASSERT_TRUE(server_->waitForOutput("requestId=row" + std::to_string(rows.size() - 1), kLogCeiling));
  const std::string log = Output();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::smatch m;
    const std::regex line("new request received .* remote-address=(\\S+) requestId=row" + std::to_string(i) + " ");
    ASSERT_TRUE(std::regex_search(log, m, line)) << log;
    if (rows[i].address.empty()) {
      EXPECT_EQ(m[1].str().rfind("127.0.0.1:", 0), 0u) << m[1];
    } else {
      EXPECT_EQ(m[1].str(), rows[i].address);
    }
  }
}

long StatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(qortest::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Not a timing: the most memory the server holds while four bodies as large
// as it takes, of the shapes that cost most to decode, arrive at once.
TEST_F(ApiServer, FourMaximalBodiesAtOnceCostTensOfMegabytes) {
#ifdef QOR_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the server's";
#endif
  Start({"api", "start", "-p"});
  constexpr std::size_t kBound = 1 << 20;
  std::string objects = "[";
  while (objects.size() < kBound - 3) objects += "{},";
  objects += "{}]";
  const std::vector<std::string> shapes = {
      R"({"filePath":")" + std::string(kBound - 16, 'a') + "\"}",      // a path as long as it may be
      objects,                                                         // the most values per byte
      R"({"filePath":")" + std::string(kBound - 17, 'a') + "\x01\"}",  // a bad token as long as it may be
  };
  const long before = StatusKb(server_->pid(), "VmRSS");
  for (const auto& body : shapes) {
    ASSERT_LE(body.size(), kBound);
    const std::string raw = RawRequest("POST", kShows, kJson, body);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
      fds.push_back(Connect(port_));
      ASSERT_TRUE(qortest::sendAll(fds.back(), raw.substr(0, raw.size() - 1)));
    }
    // The last bytes together: the four are decoded at the same time.
    for (int fd : fds) ASSERT_TRUE(qortest::sendAll(fd, raw.substr(raw.size() - 1)));
    for (int fd : fds) {
      EXPECT_NE(ReadReply(fd, 60s).status, 0);
      ::close(fd);
    }
  }
  const long peak = StatusKb(server_->pid(), "VmHWM");
  std::printf("server RSS before: %ld kB, peak: %ld kB\n", before, peak);
  RecordProperty("peak_rss_kb", static_cast<int>(peak));
  EXPECT_LT(peak, 64 * 1024) << "peak RSS in kB";
}

// Not a timing: the most memory the server holds while four clients each
// send 100 MB of trailer fields, or of chunk extensions, at once. Both are
// refused at their bounds, so the bound stated for bodies holds for them.
TEST_F(ApiServer, FourHundredMegabyteTrailersOrChunkLinesCostNoMoreThanBodies) {
#ifdef QOR_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the server's";
#endif
  Start({"api", "start", "-p"});
  const std::string head = "POST " + kShows +
                           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           "Content-Type: application/json\r\n\r\n";
  std::string fields;  // trailer fields, each far below what one field may hold
  while (fields.size() < (1 << 20)) fields += "X-Field: " + std::string(1000, 't') + "\r\n";
  const std::string extension(1 << 20, 'b');
  struct Shape {
    std::string name, start, block;
  };
  const std::vector<Shape> shapes = {
      {"trailer", head + "2\r\n{}\r\n0\r\n", fields},
      {"chunk extension", head + "2;a=", extension},
  };
  constexpr std::size_t kPerClient = 100u * 1000 * 1000;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        const int fd = Connect(port_);
        if (fd < 0) return;
        std::thread reader([&, fd] {
          if (ReadReply(fd, 60s).status / 100 == 4) ++answered;
          ::shutdown(fd, SHUT_RDWR);
        });
        // Until all of it is sent, or the server has stopped taking it.
        bool open = qortest::sendAll(fd, shape.start);
        for (std::size_t sent = 0; open && sent < kPerClient; sent += shape.block.size())
          open = qortest::sendAll(fd, shape.block);
        reader.join();
        ::close(fd);
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 4);
    EXPECT_EQ(Call("GET", "/health").status, 200);
  }
  const long peak = StatusKb(server_->pid(), "VmHWM");
  std::printf("server peak RSS: %ld kB\n", peak);
  RecordProperty("peak_rss_kb", static_cast<int>(peak));
  EXPECT_LT(peak, 64 * 1024) << "peak RSS in kB";
}

// A foreground server whose standard output is a pipe nobody reads (as in
// "mirro api start | true") answers requests whose log lines cannot be
// written, and goes on.
TEST(StartUp, AServerWhoseOutputPipeHasNoReaderKeepsAnswering) {
  qortest::TempDir tmp;
  const std::string state = tmp.file("standin.json");
  mirro::standin::WriteState(state, json::object());
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "errors only");
    const int port = qortest::freeLoopbackPort();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[0]);
    std::vector<std::string> args = {"api", "start", "-p", std::to_string(port)};
    if (verbose) args.insert(args.begin(), "-v");
    const int err = ::open(tmp.file("err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    qortest::BackgroundProcess server(MirroArgs(args), -1, pipeFds[1], err, MirroOptions(tmp.path(), state));
    ::close(pipeFds[1]);
    ::close(err);
    ASSERT_TRUE(WaitListening(port)) << qortest::readFile(tmp.file("err.log"));
    for (int i = 0; i < 3; ++i) {
      // Each logs: a refusal of the validator, and with -v every request.
      EXPECT_EQ(Exchange(port, RawRequest("GET", "/nope")).status, 404);
      EXPECT_EQ(Exchange(port, RawRequest("GET", kHealth)).status, 200);
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGTERM, 30s), 0);
  }
}

long CpuTicks(pid_t pid) {
  const std::string stat = qortest::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// With no presentation path the watcher watches the working folder; a -v
// server whose output lands there, in a file it ignores, must stay idle.
// One that logged every event there would log for ever: a whole core and
// megabytes of output. Idle costs about half a percent; the bound of 10 %
// (0.5 CPU-s over 5 s) catches every such loop and no loaded machine.
TEST_F(ApiServer, AVerboseServerWritingIntoItsWatchedFolderStaysIdle) {
  Start({"-v", "api", "start", "-p"}, "-", "output");
  // Measured from when the watcher has met its own output.
  ASSERT_TRUE(server_->waitForOutput("TRC Ignoring event for file: output", kLogCeiling)) << Output().substr(0, 2000);
  const auto t0 = std::chrono::steady_clock::now();
  const long cpu0 = CpuTicks(server_->pid());
  const auto size0 = fs::file_size(outFile_);
  std::this_thread::sleep_for(5s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpuSeconds =
      static_cast<double>(CpuTicks(server_->pid()) - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto grown = fs::file_size(outFile_) - size0;
  std::printf("idle server: %.2f CPU-s over %.1f s, output grew by %zu bytes\n", cpuSeconds, seconds,
              static_cast<std::size_t>(grown));
  EXPECT_LT(cpuSeconds, 0.1 * seconds);
  EXPECT_LT(grown, 1024u);
  EXPECT_EQ(Occurrences(Output(), "TRC Ignoring event for file: output"), 1u) << Output().substr(0, 2000);
}

// A terminate request at any moment of the start-up stops the server: 50
// tries over the first 80 ms cover the time before the program takes the
// signals over, before the server subscribes to them, and after.
TEST(StartUp, ATerminateRequestAtAnyMomentStopsTheServer) {
  qortest::TempDir tmp;
  for (int i = 0; i < 50; ++i) {
    const int delayMs = 1 + i * 79 / 49;
    SCOPED_TRACE(delayMs);
    const int port = qortest::freeLoopbackPort();
    qortest::BackgroundProcess server(MirroArgs({"api", "start", "-p", std::to_string(port)}), tmp.file("out.log"),
                                      tmp.file("err.log"), MirroOptions(tmp.path(), ""));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // One request, sent once: a second one would hide a lost first.
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    // Ends within milliseconds; a lost request would keep it serving for
    // ever, so one such try is enough to stop at.
    const bool ended = qortest::waitUntil([&] { return !server.running(); }, 20s, 5ms);
    const int code = server.stop(SIGKILL, 1s);
    ASSERT_TRUE(ended) << server.readOut();
    // 143: ended by the request before the program took the signals over.
    EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code;
  }
}

}  // namespace

namespace {

// Not a timing: a header sent in writes that each end one byte into the next
// field is refused at the header bound, however many writes it comes in, and
// the server holds no more of it meanwhile than the bound. Each write of 8 KB
// is paced so that the server reads it on its own; 1,125 of them would make
// a header of 9 MB.
TEST_F(ApiServer, AHeaderSentInPiecesIsRefusedAtItsBound) {
  Start({"api", "start", "-p"});
  const std::string field = "X: a\r\n";
  std::string block = field.substr(1);
  for (int i = 0; i < 1332; ++i) block += field;
  block += "X";
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  HttpReply reply;
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    reply = ReadReply(fd, 120s);
    answered = true;
  });
  bool open = qortest::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nX");
  for (int i = 0; open && !answered && i < 1125; ++i) {
    open = qortest::sendAll(fd, block);
    std::this_thread::sleep_for(1500us);
  }
  if (open && !answered) qortest::sendAll(fd, field.substr(1) + "Connection: close\r\n\r\n");
  reader.join();
  ::close(fd);
  EXPECT_EQ(reply.status, 431) << reply.body.substr(0, 200);
  EXPECT_EQ(Call("GET", "/health").status, 200) << "the server goes on";
#ifndef QOR_SANITIZED_BUILD
  const long peak = StatusKb(server_->pid(), "VmHWM");
  std::printf("server peak RSS: %ld kB\n", peak);
  RecordProperty("peak_rss_kb", static_cast<int>(peak));
  EXPECT_LT(peak, 32 * 1024) << "peak RSS in kB";
#endif
}

// A request of thousands of fields of one name, within the header bound,
// costs about what a plain request does: the no-cache stage removes six
// names from every API request, and a removal is one pass over the fields,
// not one pass per field removed. Measured as the server's own CPU time over
// batches of each kind, interleaved so that all meet the same machine: a
// plain request; 5,000 fields of one name; as many of two removed names in
// turn (so that no field removed lies at an end of what is left); and as many
// of distinct names in as many bytes, which no stage removes. A pass per
// field removed costs a hundred times a plain request and tens of times the
// distinct names; one pass costs a few plain requests, as the distinct names
// do. A sanitizer slows the parsing of fields more than a plain request, so
// there the bound against a plain request is wider; the one against the
// distinct names holds in every build.
TEST_F(ApiServer, ThousandsOfFieldsOfOneNameCostAboutAsMuchAsAPlainRequest) {
  Start({"api", "start", "-p"});
  std::vector<std::pair<std::string, std::string>> sameName(5000, {"If-Match", "a"}), inTurn, distinct;
  for (int i = 0; i < 5000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "X-%06d", i);
    distinct.emplace_back(name, "a");
    inTurn.emplace_back(i % 2 ? "If-Range" : "If-Match", "a");
  }
  struct Kind {
    std::string name, raw;
    int perRound;
    long ticks = 0;
    double PerRequest(int rounds) const {
      return static_cast<double>(std::max(ticks, 1L)) / (static_cast<double>(perRound) * rounds);
    }
  };
  Kind kinds[] = {{"plain", RawRequest("GET", kHealth), 200},
                  {"distinct names", RawRequest("GET", kHealth, distinct), 40},
                  {"one name", RawRequest("GET", kHealth, sameName), 40},
                  {"two names in turn", RawRequest("GET", kHealth, inTurn), 40}};
  for (const auto& kind : kinds) {
    ASSERT_LT(kind.raw.size(), 64u * 1024);
    ASSERT_EQ(Exchange(port_, kind.raw).status, 200) << kind.name;
  }
  constexpr int kRounds = 5;
#ifdef QOR_SANITIZED_BUILD
  constexpr double kToPlain = 60;
#else
  constexpr double kToPlain = 25;
#endif
  for (int round = 0; round < kRounds; ++round) {
    for (auto& kind : kinds) {
      const long before = CpuTicks(server_->pid());
      for (int i = 0; i < kind.perRound; ++i) ASSERT_EQ(Exchange(port_, kind.raw).status, 200);
      kind.ticks += CpuTicks(server_->pid()) - before;
    }
  }
  for (const auto& kind : kinds)
    std::printf("server CPU: %ld ticks for %d requests, %s\n", kind.ticks, kind.perRound * kRounds, kind.name.c_str());
  for (const Kind* kind : {&kinds[2], &kinds[3]}) {
    SCOPED_TRACE(kind->name);
    const double toPlain = kind->PerRequest(kRounds) / kinds[0].PerRequest(kRounds);
    const double toDistinct = kind->PerRequest(kRounds) / kinds[1].PerRequest(kRounds);
    std::printf("%s: %.1f plain requests, %.2f of distinct names\n", kind->name.c_str(), toPlain, toDistinct);
    EXPECT_LT(toPlain, kToPlain);
    EXPECT_LT(toDistinct, 3.0);
  }
}

// Clients that each repeat a request until they are stopped, counting their
// turns and the answers that are none the API gives, and a request made
// beside them: it must be answered while they go on. Kept out by them, it
// would be answered only once they stop, which a ceiling brings about. Each
// wait has a ceiling of its own, far past what a loaded machine under a
// sanitizer takes.
class Crowd {
 public:
  static constexpr auto kCeiling = 120s;
  // A client's turn-th request; false when its answer is none the API gives.
  using Turn = std::function<bool(int client, int turn, const std::atomic<bool>& stop)>;

  Crowd(int clients, const Turn& turn) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, c, turn] {
        for (int i = 0; !stop_; ++i) {
          if (!turn(c, i, stop_)) ++odd_;
          ++turns_;
        }
      });
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { Stop(); }

  bool InFullSwing(int turns) {
    return qortest::waitUntil([&] { return turns_ >= turns; }, kCeiling, 5ms);
  }

  struct Beside {
    bool whileGoing = false;  // answered while they went on
    bool wentOn = false;      // and they went on after it
    int turnsBefore = 0;
    double ms = 0;
  };
  Beside Ask(const std::function<void()>& ask, int moreTurns) {
    std::atomic<bool> answered{false};
    std::thread ceiling([&] {
      if (!qortest::waitUntil([&] { return answered.load(); }, kCeiling, 20ms)) stop_ = true;
    });
    const auto asked = std::chrono::steady_clock::now();
    ask();
    Beside out;
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    out.whileGoing = !stop_;
    answered = true;
    ceiling.join();
    out.turnsBefore = turns_;
    out.wentOn =
        out.whileGoing && qortest::waitUntil([&] { return turns_ >= out.turnsBefore + moreTurns; }, kCeiling, 5ms);
    return out;
  }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int Odd() const { return odd_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> turns_{0}, odd_{0};
  std::vector<std::thread> threads_;
};

// A step from the client's turn: forth and back, so that the show stays in
// its middle. Beside an open, a step that comes between the open's swap and
// the start of its show is told that no presentation is open.
bool Step(int port, int client, int turn, bool besideAnOpen = false) {
  const int status =
      Exchange(port, RawRequest("POST", (client + turn) % 2 ? kPrevious : kNext), 2 * Crowd::kCeiling).status;
  return status == 200 || status == 204 || (besideAnOpen && status == 404);
}

// An open waits for none of the steps of the clients that step the show it
// replaces: forty clients step as fast as the program goes, or thirty at
// 300 ms a step, and an open must be answered while they still step (and
// they step on after it), and so must the show's GET and the API's health
// sent while it is at work, and the show's GET after it, from the show just
// opened. Where steps are slow, each is bounded by a few steps' time; behind
// the steps queued on the replaced show, each would take a step for every
// client.
TEST_F(ApiServer, AnOpenAndTheReadAfterItAreAnsweredWhileClientsKeepStepping) {
  struct Row {
    const char* name;
    int clients;
    int stepMs;       // what the program takes for a step
    int swingTurns;   // taken before the open
    int moreTurns;    // after it
    int withinSteps;  // steps alone, 0: no bound
  };
  // Every client has a step in flight from the start, and each of those
  // queued on the show that the open replaces.
  const Row rows[] = {{"forty clients stepping as fast as the program goes", 40, 0, 80, 40, 0},
                      {"thirty clients at 300 ms a step", 30, 300, 10, 5, 10}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
    std::ofstream(dir_ / "other.pptx") << "slides=1000\n";
    mirro::standin::UpdateState(state_, [&](json& s) {
      s["delayMs"]["SlideShowView.Next"] = row.stepMs;
      s["delayMs"]["SlideShowView.Previous"] = row.stepMs;
    });
    // What a step takes here alone, the unit of the bound: a machine that is
    // slow at it is as slow at everything the bound covers.
    const auto alone = std::chrono::steady_clock::now();
    ASSERT_TRUE(Step(port_, 0, 0));
    const double aloneMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - alone).count();
    Crowd clients(row.clients, [&](int c, int i, const std::atomic<bool>&) { return Step(port_, c, i, true); });
    EXPECT_TRUE(clients.InFullSwing(row.swingTurns));
    OpenAndReads r;
    const auto beside = clients.Ask([&] { r = OpenWithReads(2 * Crowd::kCeiling); }, row.moreTurns);
    // The steps still queued on the replaced show need not take their time.
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"] = json::object(); });
    clients.Stop();
    RecordProperty("open_latency_ms_" + std::to_string(row.clients), static_cast<int>(r.openMs));
    ExpectAnswered(r, row.name, row.withinSteps * aloneMs);
    EXPECT_TRUE(beside.whileGoing) << "the open was answered only once the stepping stopped";
    EXPECT_TRUE(beside.wentOn);
    EXPECT_EQ(clients.Odd(), 0);
    server_->stop(SIGTERM, 30s);
  }
}

// Not a timing: the most memory the server holds while N clients send a
// body as large as it takes at once (the shape that costs most to handle),
// and what it keeps once all are answered. The bound is the one the README
// states: 1 MiB for each body held, and 256 MiB for those being handled at
// once; what is kept afterwards is within a few MiB of what it was before.
// Beside the burst, "/health" is asked again and again: it is always
// answered, and soon, although the I/O thread that answers it reads every
// body too.
TEST_F(ApiServer, TwoHundredFiftySixMaximalBodiesAtOnceStayWithinTheStatedBound) {
#ifdef QOR_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the server's";
#endif
  Start({"api", "start", "-p"});
  constexpr std::size_t kBound = 1 << 20;
  const std::string raw = RawRequest("POST", kShows, kJson, R"({"filePath":")" + std::string(kBound - 16, 'a') + "\"}");
  // Once, so that what every request needs is made before the baseline.
  const int status = Exchange(port_, raw, 60s).status;
  ASSERT_NE(status, 0);
  for (const int clients : {256, 300}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    const long baseline = StatusKb(server_->pid(), "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      fds.push_back(Connect(port_));
      ASSERT_GE(fds.back(), 0);
      ASSERT_TRUE(qortest::sendAll(fds.back(), raw.substr(0, raw.size() - 1)));
    }
    std::atomic<bool> burstOver{false};
    double slowestHealthMs = 0;
    int healthFailed = 0;
    std::thread probe([&] {
      while (!burstOver) {
        const auto asked = std::chrono::steady_clock::now();
        healthFailed += Exchange(port_, RawRequest("GET", "/health"), 60s).status != 200;
        slowestHealthMs =
            std::max(slowestHealthMs,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        std::this_thread::sleep_for(10ms);
      }
    });
    // The last bytes together: all of them are handled at the same time.
    for (int fd : fds) EXPECT_TRUE(qortest::sendAll(fd, raw.substr(raw.size() - 1)));
    int answered = 0;
    for (int fd : fds) {
      answered += ReadReply(fd, 120s).status == status;
      ::close(fd);
    }
    EXPECT_EQ(answered, clients);
    const long peak = StatusKb(server_->pid(), "VmHWM");
    long after = StatusKb(server_->pid(), "VmRSS");
    // Given back once the answers are out (a ceiling, not a window).
    qortest::waitUntil(
        [&] {
          after = StatusKb(server_->pid(), "VmRSS");
          return after < baseline + 16 * 1024;
        },
        30s, 50ms);
    burstOver = true;
    probe.join();
    std::printf("%d clients: server RSS before: %ld kB, peak: %ld kB, after: %ld kB; slowest /health %.0f ms\n",
                clients, baseline, peak, after, slowestHealthMs);
    RecordProperty("peak_rss_kb_" + std::to_string(clients), static_cast<int>(peak));
    RecordProperty("after_rss_kb_" + std::to_string(clients), static_cast<int>(after));
    RecordProperty("slowest_health_ms_" + std::to_string(clients), static_cast<int>(slowestHealthMs));
    EXPECT_LT(peak, baseline + (clients + 256) * 1024) << "peak RSS in kB";
    EXPECT_LT(after, baseline + 16 * 1024) << "RSS in kB once all are answered";
    EXPECT_EQ(healthFailed, 0) << "liveness checks beside the burst not answered 200";
    // A turn of the I/O loop reads a piece of every body; a liveness check
    // takes a turn or two, not the whole burst's reading.
    EXPECT_LT(slowestHealthMs, 2000);
  }
}

// Neither side of the repository's lock is kept out by the other's steady
// flow. Clients step the show (each step takes the lock for itself) at the
// pace the row gives, and a reader of the show and the API's health check
// must be answered while they still step.
TEST_F(ApiServer, ReadersAreAnsweredWhileClientsKeepStepping) {
  ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
  struct Row {
    const char* name;
    int clients;
    int stepMs;   // what the program takes for a step
    int pauseMs;  // between a client's steps
  };
  const Row rows[] = {{"two clients stepping without a pause", 2, 100, 0},
                      {"three clients at the program's pace, with pauses", 3, 300, 500}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mirro::standin::UpdateState(state_, [&](json& s) {
      s["delayMs"]["SlideShowView.Next"] = row.stepMs;
      s["delayMs"]["SlideShowView.Previous"] = row.stepMs;
    });
    Crowd clients(row.clients, [&](int c, int i, const std::atomic<bool>& stop) {
      const bool ok = Step(port_, c, i);
      if (row.pauseMs) qortest::waitUntil([&] { return stop.load(); }, std::chrono::milliseconds(row.pauseMs), 5ms);
      return ok;
    });
    EXPECT_TRUE(clients.InFullSwing(2 * row.clients));
    HttpReply show, health;
    const auto beside = clients.Ask(
        [&] {
          show = Exchange(port_, RawRequest("GET", kShows), 2 * Crowd::kCeiling);
          health = Exchange(port_, RawRequest("GET", kHealth), 2 * Crowd::kCeiling);
        },
        row.clients);
    clients.Stop();
    std::printf("%s: both reads answered after %.0f ms\n", row.name, beside.ms);
    EXPECT_EQ(show.status, 200) << show.body;
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_TRUE(beside.whileGoing) << "the reads were answered only once the stepping stopped";
    EXPECT_TRUE(beside.wentOn);
    EXPECT_EQ(clients.Odd(), 0);
  }
}

// The other side: eight clients poll the show, their reads overlapping
// without a gap, and a step must get in while they go on.
TEST_F(ApiServer, AStepGetsInWhileEightClientsPoll) {
  ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
  mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowSettings.ShowType"] = 50; });
  Crowd clients(8, [&](int, int, const std::atomic<bool>&) {
    return Exchange(port_, RawRequest("GET", kShows), 2 * Crowd::kCeiling).status == 200;
  });
  EXPECT_TRUE(clients.InFullSwing(16));
  HttpReply step;
  const auto beside = clients.Ask([&] { step = Exchange(port_, RawRequest("POST", kNext), 2 * Crowd::kCeiling); }, 8);
  clients.Stop();
  EXPECT_EQ(step.status, 200) << step.body;
  EXPECT_TRUE(beside.whileGoing) << "the step got in only once the polling stopped";
  EXPECT_TRUE(beside.wentOn);
  EXPECT_EQ(clients.Odd(), 0);
}

// The same request sent on as many connections at once, each in a thread of
// its own, counting the requests sent and the answers; the threads end with
// their answers (or with the server).
class InFlight {
 public:
  InFlight(int port, const std::string& raw, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, raw] {
        const int fd = Connect(port);
        if (fd >= 0 && qortest::sendAll(fd, raw)) {
          ++sent_;
          const HttpReply reply = ReadReply(fd, 120s);
          if (reply.status == 200 || reply.status == 204) {
            ++ok_;
          } else {
            std::lock_guard lock(mu_);
            if (odd_.empty()) odd_ = std::to_string(reply.status) + " " + reply.body;
          }
        }
        if (fd >= 0) ::close(fd);
        ++answered_;
      });
    }
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    for (auto& t : threads_) t.join();
  }
  int Sent() const { return sent_; }
  int Answered() const { return answered_; }
  int Ok() const { return ok_; }  // answers the API gives a step
  std::string FirstOdd() {
    std::lock_guard lock(mu_);
    return odd_;
  }

 private:
  std::atomic<int> sent_{0}, answered_{0}, ok_{0};
  std::mutex mu_;
  std::string odd_;  // the first other answer
  std::vector<std::thread> threads_;
};

// What the server has received on its connections to the port and not yet
// read, from the kernel's own tables.
long UnreadOn(int port) {
  long unread = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(qortest::readFile(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      const auto split = queues.find(':');
      if (split != std::string::npos) unread += std::stol(queues.substr(split + 1), nullptr, 16);
    }
  }
  return unread;
}

bool ApiServer::SlowStepsInFlight(std::unique_ptr<InFlight>& steps, int count, int stepMs) {
  mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = stepMs; });
  const std::size_t before = Occurrences(Output(), "GoToNext called");
  steps = std::make_unique<InFlight>(port_, RawRequest("POST", kNext), count);
  return qortest::waitUntil(
      [&] {
        return steps->Sent() == count && UnreadOn(port_) == 0 &&
               Occurrences(Output(), "GoToNext called") >= before + count;
      },
      60s, 10ms);
}

// Not a timing: many connections each hold a header of tiny fields, just
// under the header bound and never finished. What they hold costs about
// their bytes, and once they close the server gives it back, with no other
// request to make it.
TEST_F(ApiServer, UnfinishedHeadersOfTinyFieldsCostNearTheirBytes) {
#ifdef QOR_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the server's";
#endif
  Start({"api", "start", "-p"});
  ASSERT_EQ(Call("GET", "/health").status, 200);
  constexpr int kClients = 500;
  std::string header = "GET /health HTTP/1.1\r\nHost: x\r\n";
  while (header.size() + 4 <= 64999) header += "X:\r\n";
  const long baseline = StatusKb(server_->pid(), "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(port_));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(qortest::sendAll(fds.back(), header));
  }
  // Everything sent has been read by the server (a ceiling).
  ASSERT_TRUE(qortest::waitUntil([&] { return UnreadOn(port_) == 0; }, 60s, 20ms)) << UnreadOn(port_);
  const long held = StatusKb(server_->pid(), "VmRSS");
  const long bytesKb = static_cast<long>(kClients * header.size() / 1024);
  for (int fd : fds) ::close(fd);
  long after = held;
  qortest::waitUntil(
      [&] {
        after = StatusKb(server_->pid(), "VmRSS");
        return after < baseline + 16 * 1024;
      },
      30s, 50ms);
  std::printf("server RSS before: %ld kB, holding %ld kB of headers: %ld kB, after they closed: %ld kB\n", baseline,
              bytesKb, held, after);
  RecordProperty("held_rss_kb", static_cast<int>(held - baseline));
  EXPECT_LT(held - baseline, 3 * bytesKb) << "RSS in kB held for the headers";
  EXPECT_LT(after, baseline + 16 * 1024) << "RSS in kB once they closed";
  EXPECT_EQ(Call("GET", "/health").status, 200);
}

// With a task per connection, a read waits for no step but the one under
// way when it takes the show's lock (the show's GET takes it twice): GET
// "/health" is answered at once, the API's health and the show within about
// two steps' time, however many steps are in flight behind them. The bound
// leaves a loaded machine room; reads that waited their turn behind every
// step that came before them would take a step's time for each.
TEST_F(ApiServer, ReadsAreAnsweredWithinTwoStepsWhileManySlowStepsAreInFlight) {
  constexpr int kStepMs = 1000;
  constexpr auto kWithin = 3500ms;
  for (const int count : {20, 60}) {
    SCOPED_TRACE(std::to_string(count) + " steps in flight");
    ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
    std::unique_ptr<InFlight> steps;
    ASSERT_TRUE(SlowStepsInFlight(steps, count, kStepMs));
    // Answered before a second step is: within less than a step's time.
    const int answered = steps->Answered();
    const HttpReply health = Call("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    EXPECT_LE(steps->Answered() - answered, 1) << "steps answered while the liveness check waited";
    for (const std::string& path : {kHealth, kShows}) {
      const auto asked = std::chrono::steady_clock::now();
      const HttpReply r = Exchange(port_, RawRequest("GET", path), 120s);
      const auto took = std::chrono::steady_clock::now() - asked;
      std::printf("%d steps in flight: GET %s answered after %lld ms\n", count, path.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
      EXPECT_LT(took, kWithin) << path;
    }
    // The steps behind would take a minute: the server goes at once.
    server_->stop(9);
  }
}

ApiServer::OpenAndReads ApiServer::OpenWithReads(std::chrono::milliseconds ceiling) {
  static int opens = 0;
  const std::string id = "open-" + std::to_string(++opens);
  auto timed = [&](const std::string& raw, HttpReply& reply, double& ms) {
    const auto asked = std::chrono::steady_clock::now();
    reply = Exchange(port_, raw, ceiling);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
  };
  OpenAndReads out;
  std::thread opener([&] {
    timed(RawRequest("POST", kShows, {{"Content-Type", "application/json"}, {"X-Request-Id", id}}, Open("other.pptx")),
          out.open, out.openMs);
  });
  EXPECT_TRUE(qortest::waitUntil([&] { return Output().find("requestId=" + id + " ") != std::string::npos; },
                                 kLogCeiling, 1ms));
  std::thread health([&] { timed(RawRequest("GET", kHealth), out.health, out.healthMs); });
  timed(RawRequest("GET", kShows), out.during, out.duringMs);
  health.join();
  opener.join();
  timed(RawRequest("GET", kShows), out.after, out.afterMs);
  return out;
}

// An open builds the show it names and answers from it without waiting for
// the steps queued on the show it replaces; those go on there, each run and
// answered. The show's GET and the API's health sent while the open is at
// work wait for neither, and the show's GET after its answer gives the new
// show. Behind the queued steps, the open would take a step's time for each
// of them, 20 and 60 s here, and the reads behind it as long. The bound
// leaves a loaded machine under a sanitizer room.
TEST_F(ApiServer, AnOpenBehindManyQueuedSlowStepsIsAnsweredAtOnceAndSoAreTheReadsAfterIt) {
  constexpr int kStepMs = 1000;
  constexpr double kWithinMs = 5000;
  for (const int count : {20, 60}) {
    SCOPED_TRACE(std::to_string(count) + " steps queued");
    ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
    const int from = Position("long.pptx");
    std::unique_ptr<InFlight> steps;
    ASSERT_TRUE(SlowStepsInFlight(steps, count, kStepMs));
    ExpectAnswered(OpenWithReads(120s), std::to_string(count) + " steps queued", kWithinMs);
    // From here on the steps take no time: each one queued is answered, and
    // all of them stepped the show they were sent to.
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"] = json::object(); });
    EXPECT_TRUE(qortest::waitUntil([&] { return steps->Answered() == count; }, 120s)) << steps->Answered();
    EXPECT_EQ(steps->Ok(), count) << steps->FirstOdd();
    EXPECT_EQ(Position("long.pptx"), from + count);
    EXPECT_EQ(server_->stop(SIGTERM, 30s), 0) << Output().substr(0, 2000);
  }
}

// A step that outlasts the 15-second request deadline is not cut short: its
// action gives the view without an error, so it is answered 200 with the
// view (the deadline's 504 comes after an answer and has no effect), with the
// fixed headers of every answer past the validator. The request pipelined
// behind it on the same connection is read once that answer is written and
// gets 15 seconds of its own.
TEST_F(ApiServer, AStepPastTheRequestDeadlineIsAnsweredWithItsViewAndTheNextRequestGetsItsOwnTime) {
  ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
  const int position = json::parse(Call("GET", kShows).body).at("currentSlide").get<int>();
  mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = 16000; });
  const int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // The step keeps the connection open; the read after it closes it.
  ASSERT_TRUE(qortest::sendAll(
      fd, "POST " + kNext + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + RawRequest("GET", kShows)));
  const std::string both = qortest::readUntilClosed(fd, 120s);
  ::close(fd);
  const auto second = both.find("HTTP/1.1 ", 1);
  ASSERT_NE(second, std::string::npos) << both;
  const HttpReply step(qortest::parseRawHttpReply(both.substr(0, second)));
  const HttpReply show(qortest::parseRawHttpReply(both.substr(second)));
  EXPECT_EQ(step.status, 200) << step.body;
  EXPECT_EQ(json::parse(step.body).at("currentSlide").get<int>(), position + 1);
  for (const auto& [name, value] : FixedHeaders()) EXPECT_EQ(step.Header(name), value) << name;
  EXPECT_EQ(show.status, 200) << show.body;
  EXPECT_EQ(json::parse(show.body).at("currentSlide").get<int>(), position + 1);
}

// The descriptors a process has open.
int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++n;
  return n;
}

// Clients that send a step and go, with a reset right away, after one byte
// more or after finishing their side, almost as many as the server takes at
// a time: "/health" is answered at once beside them, each step read whole is
// run all the same, every connection of theirs is closed once its step is
// done (none is left holding a place or a descriptor), and a stop request
// then ends the server cleanly, well within its 10 s.
TEST_F(ApiServer, StepsWhoseClientsGoAreRunAndLeaveNothingBehind) {
  struct Row {
    const char* name;
    std::string more;
    bool halfClose;
  };
  const Row rows[] = {
      {"a reset", "", false},
      {"a byte more, then a reset", "G", false},
      {"a half-close, then a reset", "", true},
  };
#ifdef QOR_SANITIZED_BUILD
  // Each step takes many times as long under a sanitizer.
  constexpr int kClients = 100;
#else
  constexpr int kClients = 496;
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
    const int descriptors = OpenDescriptors(server_->pid());
    const std::size_t before = Occurrences(Output(), "GoToNext called");
    const std::string step = RawRequest("POST", kNext) + row.more;
    for (int i = 0; i < kClients; ++i) {
      const int fd = Connect(port_);
      ASSERT_GE(fd, 0);
      qortest::sendAll(fd, step);
      if (row.halfClose) ::shutdown(fd, SHUT_WR);
      Reset(fd);
    }
    const auto asked = std::chrono::steady_clock::now();
    const HttpReply health = Call("GET", "/health");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(qortest::waitUntil([&] { return OpenDescriptors(server_->pid()) <= descriptors; }, 180s, 50ms))
        << OpenDescriptors(server_->pid()) - descriptors << " descriptors more than before";
    EXPECT_GT(Occurrences(Output(), "GoToNext called"), before) << "no step of a client that went was run";
    const auto stopping = std::chrono::steady_clock::now();
    const int code = server_->stop(SIGTERM, 30s);
    const auto stopTook = std::chrono::steady_clock::now() - stopping;
    EXPECT_EQ(code & 0xFF, 0);
    EXPECT_LT(stopTook, 5s);
    EXPECT_NE(Output().find("Server gracefully stopped"), std::string::npos);
  }
}

// Not a timing: 500 connections each with a slow step in flight, every
// step's handler begun, cost a few tens of MiB (small stacks, no allocator
// arena per thread), and "/health" is answered at once beside them.
TEST_F(ApiServer, FiveHundredStepsInFlightCostAFewTensOfMegabytes) {
#ifdef QOR_SANITIZED_BUILD
  GTEST_SKIP() << "a sanitizer's own memory would be measured with the server's";
#endif
  ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
  constexpr int kClients = 500;
  mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = 2000; });
  const long baseline = StatusKb(server_->pid(), "VmRSS");
  const std::size_t before = Occurrences(Output(), "GoToNext called");
  InFlight steps(port_, RawRequest("POST", kNext), kClients);
  ASSERT_TRUE(qortest::waitUntil(
      [&] { return steps.Sent() == kClients && Occurrences(Output(), "GoToNext called") >= before + kClients; }, 120s,
      20ms))
      << Occurrences(Output(), "GoToNext called") - before << " begun";
  const long held = StatusKb(server_->pid(), "VmRSS");
  const int answered = steps.Answered();
  const HttpReply health = Call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_LE(steps.Answered() - answered, 1) << "steps answered while the liveness check waited";
  std::printf("server RSS before: %ld kB, with %d steps in flight: %ld kB\n", baseline, kClients, held);
  RecordProperty("in_flight_rss_kb", static_cast<int>(held - baseline));
  EXPECT_LT(held - baseline, 64 * 1024) << "RSS in kB for the steps in flight";
  server_->stop(9);
}

// An urgent byte costs the server nothing, whenever it comes: on a
// connection whose slow step runs (while the server watches for the client
// going away), before a request, or on a kept-alive connection between two.
// The server's CPU over the 3 s after it, while the step waits for the
// program, stays near idle; a watch woken by the byte again and again would
// burn the whole 3 s. The data around the byte is
// read as ever: the step is answered, and so is the request that follows on
// the kept-alive connection.
TEST_F(ApiServer, AnUrgentByteCostsTheServerNothing) {
  ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
  mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = 6000; });
  const std::string keptAlive = "GET " + kHealth + " HTTP/1.1\r\nHost: x\r\n\r\n";
  auto urgent = [](int fd) { ASSERT_EQ(::send(fd, "!", 1, MSG_OOB | MSG_NOSIGNAL), 1); };
  // Once the step's reads before its slow call are done (they take a good
  // part of a second under a sanitizer), the server has nothing to do.
  auto settled = [&] {
    return qortest::waitUntil(
        [&] {
          const long before = CpuTicks(server_->pid());
          std::this_thread::sleep_for(200ms);
          return CpuTicks(server_->pid()) == before;
        },
        20s, 0ms);
  };
  struct Row {
    const char* name;
    bool urgentFirst;  // before the request, else once it runs
    bool idle;         // on a kept-alive connection between two requests
  };
  const Row rows[] = {{"while its slow step runs", false, false},
                      {"before its request", true, false},
                      {"on an idle kept-alive connection", false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    if (row.idle) {
      ASSERT_TRUE(qortest::sendAll(fd, keptAlive));
      ASSERT_EQ(ReadReply(fd, 30s).status, 200);
      urgent(fd);
    } else {
      if (row.urgentFirst) urgent(fd);
      const std::size_t before = Occurrences(Output(), "GoToNext called");
      ASSERT_TRUE(qortest::sendAll(fd, RawRequest("POST", kNext)));
      ASSERT_TRUE(qortest::waitUntil([&] { return Occurrences(Output(), "GoToNext called") > before; }, kLogCeiling));
      EXPECT_TRUE(settled());
      if (!row.urgentFirst) urgent(fd);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const long cpu0 = CpuTicks(server_->pid());
    std::this_thread::sleep_for(3s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuSeconds =
        static_cast<double>(CpuTicks(server_->pid()) - cpu0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("an urgent byte %s: %.2f CPU-s over %.1f s\n", row.name, cpuSeconds, seconds);
    EXPECT_LT(cpuSeconds, 0.1 * seconds);
    if (row.idle) {
      ASSERT_TRUE(qortest::sendAll(fd, RawRequest("GET", kHealth)));
    }
    const HttpReply r = ReadReply(fd, 60s);
    EXPECT_EQ(r.status, 200) << r.body;
    ::close(fd);
  }
}

// A stop closes the connections on which nothing of a request has arrived,
// and waits for the others: a request of which a byte had come is read to
// its end, run and answered, here with its rest sent 0.2 s into the stop, and
// so is one that came pipelined behind a request under way. The server then
// ends cleanly. A connection with nothing of a request on it, never used or
// kept alive after its answer, is closed at once, and the stop waits for it
// no longer.
TEST_F(ApiServer, ARequestBegunBeforeAStopIsReadRunAndAnswered) {
  const std::string body = Open("deck.pptx");
  const std::string open = "POST " + kShows +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string keptAlive = "GET " + kHealth + " HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Row {
    const char* name;
    std::string first;      // sent before the stop
    std::string rest;       // sent 0.2 s into it
    int answers;            // 0: the connection is closed at once
    bool underWay = false;  // the first request runs when the stop comes
  };
  const std::size_t headerEnd = open.find("\r\n\r\n") + 4;
  const std::vector<Row> rows = {
      {"a step's request line and Host", "POST " + kNext + " HTTP/1.1\r\nHost: x\r\n", "Connection: close\r\n\r\n", 1},
      {"an open's header and 10 bytes of its body", open.substr(0, headerEnd + 10), open.substr(headerEnd + 10), 1},
      {"the request line of GET /health alone", "GET /health HTTP/1.1", "\r\nHost: x\r\nConnection: close\r\n\r\n", 1},
      {"a read pipelined behind a slow step under way",
       "POST " + kNext + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + RawRequest("GET", kShows), "", 2, true},
      {"nothing", "", "", 0},
      {"a kept-alive connection whose request was answered", keptAlive, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(StartOnALongShow());
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = row.underWay ? 1000 : 0; });
    const std::size_t begun = Occurrences(Output(), "GoToNext called");
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(qortest::sendAll(fd, row.first));
    if (row.first == keptAlive) {
      ASSERT_EQ(ReadReply(fd, 30s).status, 200);
    }
    if (row.underWay) {
      ASSERT_TRUE(qortest::waitUntil([&] { return Occurrences(Output(), "GoToNext called") > begun; }, kLogCeiling));
    }
    // The server holds what was sent.
    ASSERT_TRUE(qortest::waitUntil([&] { return UnreadOn(port_) == 0; }, 30s, 5ms));
    int code = -1;
    auto stopTook = std::chrono::steady_clock::duration::zero();
    std::thread stopper([&] {
      const auto stopping = std::chrono::steady_clock::now();
      code = server_->stop(SIGTERM, 30s);
      stopTook = std::chrono::steady_clock::now() - stopping;
    });
    // Output alone: the stopper waits for the process meanwhile.
    EXPECT_TRUE(qortest::waitUntil([&] { return Output().find("Shutting down server...") != std::string::npos; },
                                   kLogCeiling, 5ms));
    std::this_thread::sleep_for(200ms);
    if (!row.rest.empty()) qortest::sendAll(fd, row.rest);
    bool closed = false;
    const std::string got = qortest::readUntilClosed(fd, 30s, &closed);
    ::close(fd);
    stopper.join();
    EXPECT_TRUE(closed);
    const std::size_t answers = Occurrences(got, "HTTP/1.1 ");
    EXPECT_EQ(answers, static_cast<std::size_t>(row.answers)) << got;
    if (row.answers > 0) {
      EXPECT_EQ(qortest::parseRawHttpReply(got).status(), 200) << got;
    }
    if (row.answers > 1) {
      EXPECT_EQ(qortest::parseRawHttpReply(got.substr(got.find("HTTP/1.1 ", 1))).status(), 200) << got;
    }
    EXPECT_EQ(code, 0) << Output().substr(0, 2000);
    EXPECT_NE(Output().find("Server gracefully stopped"), std::string::npos);
    if (row.answers == 0) {
      // Nothing to wait for: milliseconds, and far below the 10 s deadline.
      EXPECT_LT(stopTook, 5s);
    }
  }
}

}  // namespace
