// Table rows name only the columns they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// `mirro api start` against the presentation stand-in, spoken to through
// raw sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "ppt_standin.hpp"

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

  void Start(const std::vector<std::string>& args = {"-v", "api", "start", "-p"}, const std::string& state = "-") {
    port_ = qortest::freeLoopbackPort();
    auto argv = MirroArgs(args);
    argv.push_back(std::to_string(port_));
    server_ =
        std::make_unique<qortest::BackgroundProcess>(argv, (dir_ / "out.log").string(), (dir_ / "err.log").string(),
                                                     MirroOptions(dir_.string(), state == "-" ? state_ : state));
    ASSERT_TRUE(WaitListening(port_)) << server_->readOut();
  }
  std::string Output() const { return server_->readOut(); }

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
      {"body of 10 MiB", "POST", kShows, kJson, std::string(10 << 20, 'x'), 400, "", "failed to decode request body"},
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
  const HttpReply big = Call("POST", kShows, std::string((32 << 20) + 1, 'x'));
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
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Vary", "Origin"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "*"},
      {"X-API-Version", MIRRO_VERSION},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "deny"},
      {"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0"},
      {"Pragma", "no-cache"},
      {"X-Accel-Expires", "0"},
  };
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
  ASSERT_TRUE(server_->waitForOutput("uri=/mirro/api/v1/ppt/slideshows", 5s));
  const std::string log = Output();
  EXPECT_NE(log.find("method=OPTIONS"), std::string::npos);
  EXPECT_EQ(log.find("Request Validation failed"), std::string::npos) << "the preflight never reaches the validator";
}

TEST_F(ApiServer, RequestIdsAndClientAddressInTheRequestLog) {
  Start();
  Call("GET", kHealth, "", {{"X-Request-Id", "abc"}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}});
  Call("GET", kHealth);
  Call("GET", kHealth, "", {{"X-Real-IP", "not-an-ip"}});
  ASSERT_TRUE(server_->waitForOutput("status=200", 5s));
  std::this_thread::sleep_for(200ms);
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

TEST_F(ApiServer, TerminateWaitsForAnAnswerInProgressUpToTenSeconds) {
  struct Row {
    int delayMs;
    int exit;
    bool answered;
  };
  for (const Row& row : {Row{1500, 0, true}, Row{11500, 1, false}}) {
    SCOPED_TRACE(row.delayMs);
    Start();
    ASSERT_EQ(Call("POST", kShows, Open("deck.pptx")).status, 200);
    mirro::standin::UpdateState(state_, [&](json& s) { s["delayMs"]["SlideShowView.Next"] = row.delayMs; });
    HttpReply slow;
    std::thread client([&] { slow = Call("POST", kNext); });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    // New connections are refused at once while the call runs on.
    std::thread probe([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(Connect(port_), -1);
    });
    const int code = server_->stop(SIGTERM, 20s);
    probe.join();
    const auto took = std::chrono::steady_clock::now() - start;
    client.join();
    EXPECT_EQ(code, row.exit) << Output();
    EXPECT_EQ(slow.status == 200, row.answered);
    if (row.answered) {
      EXPECT_LT(took, 8s);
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
  // A client that sent its header but holds back its body ties up nothing.
  // The quickest of a few tries, so that a loaded machine's hiccup does not
  // count; a server tied up by the slow clients would fail every one.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpReply r = Call("GET", "/health");
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_LT(quickest, 100ms);
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(Call("GET", kHealth).status, 200);
}

}  // namespace

namespace {

// Opens, reads and steps from several clients at once; every answer is one
// the Part gives, and the server stays up.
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
        if (r.status != 200 && r.status != 404 && r.status != 204) ++odd;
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
