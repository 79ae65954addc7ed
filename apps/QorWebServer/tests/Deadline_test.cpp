// Connection deadlines: five seconds to read a request, then a generous
// limit on its processing, then five seconds for the write.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "WebServerFixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Closing {
  bool closed = false;
  std::string received;
  Clock::duration after{};
};

// Sends the text one byte a second (the first at once) until the server
// closes the connection or the time is up.
Closing trickle(int port, const std::string& text, std::chrono::seconds limit) {
  Closing result;
  const auto begin = Clock::now();
  const int fd = qortest::connectLoopback(port);
  size_t next = 0;
  while (!result.closed && Clock::now() - begin < limit) {
    if (next < text.size()) qortest::sendAll(fd, text.substr(next++, 1));
    bool closed = false;
    result.received += qortest::readUntilClosed(fd, 1000ms, &closed);
    result.closed = closed;
  }
  result.after = Clock::now() - begin;
  close(fd);
  return result;
}

}  // namespace

// The read deadline is five seconds from the accept, which comes after the
// client's clock starts: a close sooner than that is a fault on any machine.
// A loaded machine may wake the server or the client late, which the upper
// bound allows for by seconds; a deadline that moved with every byte, or
// none at all, never closes within the trickle's time.
constexpr auto readDeadline = 5000ms;
constexpr auto lateWakeAllowance = 4000ms;
constexpr auto trickleTime = 30s;

TEST_F(WebServerTest, IdleConnectionIsClosedAfterFiveSecondsWithoutBytes) {
  startServer();
  const auto closing = trickle(port, "", trickleTime);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(closing.received, "");
  EXPECT_GE(closing.after, readDeadline);
  EXPECT_LT(closing.after, readDeadline + lateWakeAllowance);
}

TEST_F(WebServerTest, RequestSentOneByteASecondIsClosedAfterFiveSeconds) {
  startServer();
  const auto closing = trickle(port, requestText("GET", "/info/app"), trickleTime);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(closing.received, "");
  EXPECT_GE(closing.after, readDeadline);
  EXPECT_LT(closing.after, readDeadline + lateWakeAllowance);
  EXPECT_TRUE(api.calls().empty());
}

namespace {

// Handlers that hold their worker until the test lets them go; let go at
// the latest when the test ends, so that no worker is left waiting.
class Hold {
 public:
  ~Hold() { release(); }
  void release() {
    std::call_once(once, [&] { released.set_value(); });
  }
  // Marks the handler as entered, then waits on a copy of the future: the
  // copy keeps what it waits on alive after the hold is gone.
  void enterAndWait() {
    const std::shared_future<void> waiting = opened;
    ++entered;
    waiting.wait();
  }
  std::atomic<int> entered{0};

 private:
  std::promise<void> released;
  std::shared_future<void> opened = released.get_future().share();
  std::once_flag once;
};

}  // namespace

// Processing longer than the read deadline is still answered, also for the
// requests that wait for a free worker behind five such starts.
TEST_F(WebServerTest, ProcessingBeyondFiveSecondsIsAnswered) {
  // Declared before the hold, so that a test that ends early lets the starts
  // go before it waits for their answers.
  std::vector<std::future<qortest::RawHttpReply>> starts;
  Hold hold;
  startServer([&](QorAppWebSrv& server) {
    server.setPipelineStartHandler([&](const QorAppPipelineConfig&) {
      hold.enterAndWait();
      return Error();
    });
  });
  for (int i = 0; i < 5; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      return exchange(requestText("POST", "/pipeline/start",
                                  R"({"pipelineId":")" + std::to_string(i) + R"(","pipelineParams":""})"),
                      60s);
    }));
  }
  // Once the five starts have every worker, a quick request waits its turn.
  ASSERT_TRUE(qortest::waitUntil([&] { return hold.entered == 5; })) << hold.entered << " starts in their handler";
  const int fd = qortest::connectLoopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qortest::sendAll(fd, requestText("GET", "/info/app")));
  // The held starts and the queued request go a second past their read
  // deadline before any of them can be answered.
  std::this_thread::sleep_for(readDeadline + 1s);
  EXPECT_TRUE(api.calls().empty()) << "the quick request found a worker while all five were busy";
  hold.release();
  bool closed = false;
  const auto queued = qortest::parseRawHttpReply(qortest::readUntilClosed(fd, 60s, &closed));
  close(fd);
  EXPECT_EQ(queued.statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed);
  for (auto& start : starts) {
    const auto reply = start.get();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_GE(reply.elapsed, readDeadline + 1s);
  }
  EXPECT_EQ(api.calls(), std::vector<std::string>{"info-app:"});
}

// The cut comes at the limit after the read, never before it; a loaded
// machine may wake the server late by seconds. A limit that is not kept
// shows as the client's own time-out (a minute), or as the default limit
// of a minute.
TEST_F(WebServerTest, HandlerThatNeverReturnsIsCutAtTheProcessingLimit) {
  Hold hold;
  startServer([&](QorAppWebSrv& server) {
    server.setProcessingTimeLimit(1500ms);
    server.setPipelineStatusHandler([&](QorAppPipelineStatus&) {
      hold.enterAndWait();
      return Error();
    });
  });
  const auto reply = exchange(requestText("GET", "/pipeline/status/hung"), 60s);
  hold.release();
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.raw, "");
  EXPECT_GE(reply.elapsed, 1500ms);
  EXPECT_LT(reply.elapsed, 1500ms + 10s);
  // The server goes on answering.
  EXPECT_EQ(exchange(requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
}

TEST(WebSrvLimits, ProcessingLimitIsAMinuteUnlessSet) {
  QorAppWebSrv server(1);
  EXPECT_EQ(server.getProcessingTimeLimit(), std::chrono::steady_clock::duration(60s));
}
