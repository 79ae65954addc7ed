// Load and exhaustion: many slow clients at once, and a process out of
// descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "WebServerFixture.h"
#include "qortest/Process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lets this process hold at least `wanted` descriptors (as root the hard
// limit may be raised too).
void allowDescriptors(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max < wanted) limit.rlim_max = wanted;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// CPU time (user and system) that a process has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return std::chrono::milliseconds((user + system) * 1000 / sysconf(_SC_CLK_TCK));
}

// The number the process's next descriptor would get: the lowest free one.
int nextDescriptor(pid_t pid) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  int next = 0;
  while (open.count(next)) ++next;
  return next;
}

}  // namespace

// A server that served its connections in turn, or only a few at a time,
// would hold a quick request behind the slow ones until their read deadline
// (five seconds); a loaded machine delays it by milliseconds, now and then
// by a few hundred.
TEST_F(WebServerTest, FiveHundredSlowClientsDoNotDelayAQuickRequest) {
  constexpr int slowClients = 500;
  allowDescriptors(4096);
  startServer();
  const std::string request = requestText("GET", "/info/app");
  struct Slow {
    int fd;
    Clock::time_point connected;
    bool ended = false;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < slowClients; ++i) {
    // Taken before the connect, so that the server's accept comes after it.
    const auto connecting = Clock::now();
    const int fd = qortest::connectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    slow.push_back({fd, connecting});
  }
  // No slow client is answered, and none is closed before its read
  // deadline: the quick requests are not served by dropping the slow ones.
  // Looked at after every quick request, so that an early close is seen
  // soon after it comes, however long the whole run takes.
  int early = 0, answered = 0;
  const auto lookAtTheSlowOnes = [&] {
    for (auto& client : slow) {
      if (client.ended) continue;
      bool closed = false;
      if (!qortest::readUntilClosed(client.fd, 0ms, &closed).empty()) ++answered;
      if (!closed) continue;
      client.ended = true;
      if (Clock::now() - client.connected < 5000ms) ++early;
    }
  };
  std::vector<Clock::duration> quick;
  // One byte a second from each slow client, and quick requests between.
  for (size_t byte = 0; byte < 3; ++byte) {
    for (auto& client : slow) {
      // A slow client past its deadline on a slow machine is closed; the
      // look below tells whether that came too soon.
      if (!client.ended) qortest::sendAll(client.fd, request.substr(byte, 1));
    }
    for (int i = 0; i < 5; ++i) {
      const auto reply = exchange(request);
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
      quick.push_back(reply.elapsed);
      lookAtTheSlowOnes();
      std::this_thread::sleep_for(200ms);
    }
  }
  lookAtTheSlowOnes();
  EXPECT_EQ(answered, 0) << "slow clients with half a request were answered";
  EXPECT_EQ(early, 0) << "slow clients closed before their read deadline";
  for (const auto& client : slow) close(client.fd);
  std::sort(quick.begin(), quick.end());
  const auto median = quick[quick.size() / 2];
  const auto threeQuarters = quick[quick.size() * 3 / 4];
  const auto slowest = quick.back();
  const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::cout << "quick requests beside " << slowClients << " slow clients: median " << us(median)
            << " us, three quarters within " << us(threeQuarters) << " us, slowest " << us(slowest) << " us\n";
  EXPECT_LT(median, 1000ms);
  // A loaded machine may stall one request now and then, not the server.
  EXPECT_LT(threeQuarters, 1000ms);
}

// The server's process runs out of descriptors: accepts fail while the
// limit holds, the I/O thread waits instead of spinning, and once the
// limit is raised the waiting connection is served.
using Exhaustion = WebServerTest;

TEST_F(Exhaustion, AcceptsResumeWhenDescriptorsComeBack) {
  qortest::TempDir dir;
  const int port = qortest::freeLoopbackPort();
  qortest::BackgroundProcess server({QOR_TEST_WEB_SERVER, "127.0.0.1", std::to_string(port)}, dir.file("out"),
                                    dir.file("err"));
  ASSERT_TRUE(server.waitForOutput("listening on port :" + std::to_string(port), 30s)) << server.readOut();
  const std::string request = requestText("GET", "/info/app");
  const auto descriptors = [&] {
    return std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto idle = descriptors();
  ASSERT_EQ(qortest::rawHttpExchange(port, request).statusLine, "HTTP/1.1 200 OK");
  // The answered connection's socket goes a moment after the answer.
  ASSERT_TRUE(qortest::waitUntil([&] { return descriptors() == idle; }));

  rlimit original{};
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = rlim_t(nextDescriptor(server.pid()));
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  const int fd = qortest::connectLoopback(port);  // completed by the kernel, waiting in the backlog
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qortest::sendAll(fd, request));
  // A spin takes a whole core, or what a loaded machine leaves of one; the
  // paced retries take a few milliseconds over the five seconds. A tenth of
  // a core tells the two apart on any machine.
  const auto cpuBefore = cpuTime(server.pid());
  bool closed = false;
  EXPECT_EQ(qortest::readUntilClosed(fd, 5000ms, &closed), "");
  const auto cpuUsed = cpuTime(server.pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 500ms) << "the server spun while it could not accept";

  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  const auto reply = qortest::parseRawHttpReply(qortest::readUntilClosed(fd, 30000ms, &closed));
  close(fd);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(qortest::rawHttpExchange(port, request).statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(server.stop(SIGTERM, 30s), 0);
}
