#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "QorAppWebSrv.h"
#include "StubApi.h"
#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/Wait.h"

// A server with the stub handlers on a free loopback port, in this process.
// Every test must give back what it took: after the server is gone the
// process holds as many descriptors and threads as before the test.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sanitizer's runtime starts a thread of its own along with the
    // process's first one; it is there before the count is taken. A joined
    // thread is still listed for a moment after the join (longer on a loaded
    // machine), so the count waits until this one has gone.
    pid_t started = 0;
    std::thread([&started] { started = gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(started);
    EXPECT_TRUE(qortest::waitUntil([&] { return access(task.c_str(), F_OK) != 0; }));
    baseDescriptors = qortest::openDescriptorCount();
    baseThreads = qortest::threadCount();
  }

  void TearDown() override {
    server.reset();
    // A connection that the client left keeps its socket until its read
    // deadline (five seconds from the accept) has passed; the ceiling is the
    // wait's default, far beyond that.
    EXPECT_TRUE(qortest::waitUntil([&] { return qortest::openDescriptorCount() == baseDescriptors; }))
        << qortest::openDescriptorCount() << " descriptors open, " << baseDescriptors << " before the test";
    EXPECT_TRUE(qortest::waitUntil([&] { return qortest::threadCount() == baseThreads; }))
        << qortest::threadCount() << " threads, " << baseThreads << " before the test";
  }

  // Builds the server with the stubs, lets the test change its slots, starts
  // it and waits until it listens.
  void startServer(const std::function<void(QorAppWebSrv&)>& customize = {}) {
    server = std::make_unique<QorAppWebSrv>(5);
    server->setListenAddress(listenAddress, uint16_t(qortest::freeLoopbackPort()));
    api.install(*server);
    if (customize) customize(*server);
    server->start();
    ASSERT_TRUE(qortest::waitUntil([&] { return server->getListeningPort() != 0; })) << "the server did not listen";
    port = server->getListeningPort();
  }

  qortest::RawHttpReply exchange(const std::string& request,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return qortest::rawHttpExchange(port, request, timeout);
  }

  StubApi api;
  // Where startServer binds; any address that 127.0.0.1 reaches.
  std::string listenAddress = "127.0.0.1";
  std::unique_ptr<QorAppWebSrv> server;
  int port = 0;

 private:
  int baseDescriptors = 0;
  int baseThreads = 0;
};

// "GET /info/app HTTP/1.1" with a Host field.
inline std::string requestText(const std::string& method, const std::string& target, const std::string& body = "",
                               const std::string& version = "HTTP/1.1") {
  std::string text = method + " " + target + " " + version + "\r\nHost: 127.0.0.1\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}
