// The server object in this process with real pipelines behind it, driven
// over loopback sockets: many clients at once, a server destroyed under a
// start, and the status record's first second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "QorStaticPlugins.h"
#include "QorWebServer.h"
#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char kTestPipeline[] = "--video-source-type=test --audio-source-type=test --streaming-protocol=fake";

class Server : public korr::qor::QorWebServer {
 public:
  Server() : QorWebServer(nullptr, "127.0.0.1", static_cast<uint16_t>(qortest::freeLoopbackPort())) {
    start();
    qortest::waitUntil([&] { return getListeningPort() != 0; });
  }
  ~Server() override { stop(); }
  size_t size() {
    std::lock_guard lock(mapMutex);
    return pipelines.size();
  }
  int port() const { return getListeningPort(); }
};

class WebServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { korr::qor::qorapp::registerStaticPlugins(); }
};

qortest::RawHttpReply exchange(int port, const std::string& method, const std::string& target,
                               const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return qortest::rawHttpExchange(port, text + "\r\n" + body, 90000ms);
}

std::string startBody(const std::string& id, const std::string& params) {
  return json{{"pipelineId", id}, {"pipelineParams", params}}.dump();
}

int codeOf(const qortest::RawHttpReply& reply) {
  std::smatch match;
  return std::regex_search(reply.statusLine, match, std::regex("^HTTP/1\\.1 ([0-9]{3}) ")) ? std::stoi(match[1]) : -1;
}

// What a well-formed answer of each route looks like; empty when it is one.
std::string malformed(const std::string& op, const qortest::RawHttpReply& reply) {
  if (!reply.closed) return "not answered in time";
  const int code = codeOf(reply);
  if (code == 200) {
    if (op == "start" || op == "stop" || op == "delete") return reply.body.empty() ? "" : "body on " + op;
    const json body = json::parse(reply.body, nullptr, false);
    if (op == "list") return body.is_array() ? "" : "list is no array";
    if (op == "status") return body.is_object() && body.contains("pipelineStatus") ? "" : "bad status body";
    if (op == "metrics") return body.is_object() && body["statistics"] == json::array() ? "" : "bad metrics";
    return "";
  }
  const json body = json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || !body.contains("error")) return "error without its body";
  if (code == 404 && body["error"]["message"] != "Pipeline not found") return "404 with another text";
  // A start may be refused only when its pipeline cannot play.
  return code == 404 ? "" : "unexpected " + std::to_string(code) + ": " + reply.body;
}

long envSeconds(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

// Sixteen clients doing random work on five ids. QOR_WEB_CHAOS_SECONDS sets
// the length (the sanitizer runs use 60).
TEST_F(WebServer, ManyClientsAtOnceLeaveNothingBehind) {
  const auto length = std::chrono::seconds(envSeconds("QOR_WEB_CHAOS_SECONDS", 20));
  Server server;
  ASSERT_NE(server.port(), 0);
  const int port = server.port();
  const std::vector<std::string> ids = {"p0", "p1", "p2", "p3", "p4"};

  // The framework keeps some threads once it has run pipelines: the
  // baseline is taken after five have come and gone.
  for (const auto& id : ids)
    ASSERT_EQ(codeOf(exchange(port, "POST", "/pipeline/start", startBody(id, kTestPipeline))), 200);
  for (const auto& id : ids) ASSERT_EQ(codeOf(exchange(port, "DELETE", "/pipeline/" + id)), 200);
  std::this_thread::sleep_for(500ms);
  const int baseline = qortest::threadCount();

  std::atomic<long> answered{0};
  std::mutex faultsMutex;
  std::vector<std::string> faults;
  const auto until = std::chrono::steady_clock::now() + length;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(c);
      while (std::chrono::steady_clock::now() < until) {
        const std::string& id = ids[random() % ids.size()];
        static const char* ops[] = {"start", "stop", "delete", "status", "status", "list", "list", "metrics"};
        const std::string op = ops[random() % 8];
        qortest::RawHttpReply reply;
        if (op == "start") {
          reply = exchange(port, "POST", "/pipeline/start", startBody(id, kTestPipeline));
        } else if (op == "stop") {
          reply = exchange(port, "POST", "/pipeline/stop", json{{"pipelineId", id}}.dump());
        } else if (op == "delete") {
          reply = exchange(port, "DELETE", "/pipeline/" + id);
        } else if (op == "status") {
          reply = exchange(port, "GET", "/pipeline/status/" + id);
        } else if (op == "list") {
          reply = exchange(port, "GET", "/pipelines/status");
        } else {
          reply = exchange(port, "GET", "/pipeline/metrics/" + id);
        }
        ++answered;
        if (std::string fault = malformed(op, reply); !fault.empty()) {
          std::lock_guard lock(faultsMutex);
          faults.push_back(op + " " + id + ": " + fault);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_GT(answered.load(), 16);

  EXPECT_EQ(codeOf(exchange(port, "POST", "/pipelines/stop")), 200);
  for (const auto& id : ids) exchange(port, "DELETE", "/pipeline/" + id);
  EXPECT_EQ(server.size(), 0u);
  EXPECT_EQ(exchange(port, "GET", "/pipelines/status").body, "[]");
  // Every pipeline's bus thread has been joined and the framework's own
  // threads have gone back to their pools.
  EXPECT_TRUE(qortest::waitUntil([&] { return qortest::threadCount() <= baseline; }, 30000ms))
      << qortest::threadCount() << " threads, " << baseline << " before";
}

// The first second of a stream: the streaming metric has no measurement yet,
// and the record shows 0, never -1 read as unsigned.
TEST_F(WebServer, BitrateBeforeTheFirstMeasurementIsZero) {
  Server server;
  const int port = server.port();
  ASSERT_EQ(codeOf(exchange(port, "POST", "/pipeline/start", startBody("x", kTestPipeline))), 200);
  const json status = json::parse(exchange(port, "GET", "/pipeline/status/x").body);
  EXPECT_EQ(status["streamOutputBitrateKbps"], 0);
  QorAppPipelineStatus record;
  EXPECT_TRUE(server.fillPipelineStatus(server.findPipeline("x").get(), record));
  EXPECT_GE(record.streamOutputBitrateKbps, 0);
  EXPECT_LT(record.streamOutputBitrateKbps, 4294967295LL);
  EXPECT_FALSE(server.fillPipelineStatus(nullptr, record));
}

// Destroyed while requests are being processed: the HTTP threads end before
// the listers and the pipelines go, so no handler works on released members.
TEST_F(WebServer, DestroyedUnderRunningStarts) {
  std::vector<std::thread> clients;
  {
    Server server;
    const int port = server.port();
    for (int i = 0; i < 5; ++i) {
      clients.emplace_back(
          [port, i] { exchange(port, "POST", "/pipeline/start", startBody("d" + std::to_string(i), kTestPipeline)); });
    }
    std::this_thread::sleep_for(300ms);
  }
  for (auto& client : clients) client.join();
}

}  // namespace
