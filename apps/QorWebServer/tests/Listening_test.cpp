// Where the server listens: ports in use are skipped with their lines on
// standard output, a listen address that does not parse falls back to the
// loopback address. The server runs as a program here, so that its standard
// output and standard error are its own.
#include <gtest/gtest.h>

#include <csignal>

#include "PortHolder.h"
#include "WebServerFixture.h"
#include "qortest/Process.h"

namespace {

using namespace std::chrono_literals;

std::string listeningLine(int port) { return "[qorapp-webserver] listening on port :" + std::to_string(port) + "\n"; }
std::string notListeningLine(int first, int last, const std::string& address) {
  return "[qorapp-webserver] not listening: no port from " + std::to_string(first) + " to " + std::to_string(last) +
         " could be used on " + address + "\n";
}
std::string inUseLine(int port) {
  return "Port " + std::to_string(port) + " is already in use. Trying another port.\n";
}

struct ServerProgram {
  qortest::TempDir dir;
  qortest::BackgroundProcess process;
  ServerProgram(const std::string& address, int port)
      : process({QOR_TEST_WEB_SERVER, address, std::to_string(port)}, dir.file("out"), dir.file("err")) {}
};

}  // namespace

// The server program's test process gives back what it took, too.
using Listening = WebServerTest;

TEST_F(Listening, PortsInUseAreSkippedInTurn) {
  PortHolder holder;
  const int first = holder.holdRange(3, 2);
  ASSERT_GT(first, 0);
  ServerProgram server("127.0.0.1", first);
  ASSERT_TRUE(server.process.waitForOutput(listeningLine(first + 2), 30s)) << server.process.readOut();
  EXPECT_EQ(server.process.readOut(), inUseLine(first) + inUseLine(first + 1) + listeningLine(first + 2));
  EXPECT_EQ(server.process.readErr(), "");
  const auto reply = qortest::rawHttpExchange(first + 2, requestText("GET", "/info/app"));
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(server.process.stop(SIGTERM, 30s), 0);
}

// A server that listens nowhere serves nobody: it says so and ends with 1
// instead of running on until it is stopped.
TEST_F(Listening, TenPortsInUseEndTheServerWithOne) {
  PortHolder holder;
  const int first = holder.holdRange(10, 10);
  ASSERT_GT(first, 0);
  ServerProgram server("127.0.0.1", first);
  ASSERT_TRUE(qortest::waitUntil([&] { return !server.process.running(); }))
      << "still running: " << server.process.readOut();
  EXPECT_EQ(server.process.stop(SIGTERM, 30s), 1);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += inUseLine(first + i);
  EXPECT_EQ(server.process.readOut(), expected);
  EXPECT_EQ(server.process.readErr(), notListeningLine(first, first + 9, "127.0.0.1"));
}

TEST_F(Listening, AddressThatDoesNotParseFallsBackToLoopback) {
  const int port = qortest::freeLoopbackPort();
  ServerProgram server("not-an-address", port);
  ASSERT_TRUE(server.process.waitForOutput(listeningLine(port), 30s)) << server.process.readOut();
  EXPECT_EQ(server.process.readErr(), "Failed to parse the IP address. Error code = 22. Message: Invalid argument\n");
  EXPECT_EQ(qortest::rawHttpExchange(port, requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(server.process.stop(SIGTERM, 30s), 0);
}

TEST_F(Listening, OtherFailuresAreReportedOnStandardError) {
  // Not an address of this machine: every bind fails, with no port in use.
  const int port = qortest::freeLoopbackPort();
  ServerProgram server("::2", port);
  ASSERT_TRUE(qortest::waitUntil([&] { return !server.process.running(); }))
      << "still running: " << server.process.readErr();
  EXPECT_EQ(server.process.stop(SIGTERM, 30s), 1);
  const auto err = server.process.readErr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 11) << err;
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  const std::string last = notListeningLine(port, port + 9, "::2");
  EXPECT_TRUE(err.size() > last.size() && err.compare(err.size() - last.size(), last.size(), last) == 0) << err;
  EXPECT_EQ(server.process.readOut(), "");
}

// A stop before run() listens ends the wait for the listener at once.
TEST_F(WebServerTest, WaitForTheListenerEndsWhenStoppedFirst) {
  server = std::make_unique<QorAppWebSrv>(5);
  server->setListenAddress("127.0.0.1", uint16_t(qortest::freeLoopbackPort()));
  server->stop();
  server->start();
  EXPECT_FALSE(server->waitUntilListening());
  server.reset();
}

// At once: the threads are joined in milliseconds even on a loaded machine,
// while a stop that waited for a connection's deadline would take five
// seconds, and one that did not end the loop would never return.
TEST_F(WebServerTest, StopBeforeAnyConnectionEndsTheServerAtOnce) {
  startServer();
  const auto begin = std::chrono::steady_clock::now();
  server->stop();
  server->stop();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
}

TEST_F(WebServerTest, ListensOnIpv6WhenGivenIpv6) {
  {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool usable = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0) close(probe);
    if (!usable) GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  server = std::make_unique<QorAppWebSrv>(5);
  const int port = qortest::freeLoopbackPort();
  ASSERT_EQ(server->setListenAddress("::1", uint16_t(port)), 0);
  api.install(*server);
  server->start();
  ASSERT_TRUE(qortest::waitUntil([&] { return server->getListeningPort() != 0; }));
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(server->getListeningPort());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(qortest::sendAll(fd, requestText("GET", "/info/api")));
  const auto reply = qortest::parseRawHttpReply(qortest::readUntilClosed(fd, 30000ms));
  close(fd);
  EXPECT_EQ(reply.body, R"({"name":"QorApp Web API","version":"1.0"})");
}
