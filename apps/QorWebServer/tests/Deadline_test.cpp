// Connection deadlines: five seconds to read a request, then a generous
// limit on its processing, then five seconds for the write.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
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

TEST_F(WebServerTest, IdleConnectionIsClosedAfterFiveSecondsWithoutBytes) {
  startServer();
  const auto closing = trickle(port, "", 10s);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(closing.received, "");
  EXPECT_GE(closing.after, 4500ms);
  EXPECT_LT(closing.after, 7000ms);
}

TEST_F(WebServerTest, RequestSentOneByteASecondIsClosedAfterFiveSeconds) {
  startServer();
  const auto closing = trickle(port, requestText("GET", "/info/app"), 10s);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(closing.received, "");
  EXPECT_GE(closing.after, 4500ms);
  EXPECT_LT(closing.after, 7000ms);
  EXPECT_TRUE(api.calls().empty());
}

// Processing longer than the read deadline is still answered, also for the
// requests that wait for a free worker behind five such starts.
TEST_F(WebServerTest, ProcessingBeyondFiveSecondsIsAnswered) {
  startServer([](QorAppWebSrv& server) {
    server.setPipelineStartHandler([](const QorAppPipelineConfig&) {
      std::this_thread::sleep_for(6s);
      return Error();
    });
  });
  std::vector<std::future<qortest::RawHttpReply>> starts;
  for (int i = 0; i < 5; ++i) {
    starts.push_back(std::async(std::launch::async, [&, i] {
      return exchange(requestText("POST", "/pipeline/start",
                                  R"({"pipelineId":")" + std::to_string(i) + R"(","pipelineParams":""})"),
                      15s);
    }));
  }
  // Once the five starts have every worker, a quick request waits its turn.
  std::this_thread::sleep_for(500ms);
  const auto queued = exchange(requestText("GET", "/info/app"), 15s);
  for (auto& start : starts) {
    const auto reply = start.get();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_GE(reply.elapsed, 6000ms);
  }
  EXPECT_EQ(queued.statusLine, "HTTP/1.1 200 OK");
  EXPECT_GE(queued.elapsed, 5000ms);
}

TEST_F(WebServerTest, HandlerThatNeverReturnsIsCutAtTheProcessingLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  startServer([&](QorAppWebSrv& server) {
    server.setProcessingTimeLimit(1500ms);
    server.setPipelineStatusHandler([released](QorAppPipelineStatus&) {
      released.wait();
      return Error();
    });
  });
  const auto reply = exchange(requestText("GET", "/pipeline/status/hung"), 10s);
  release.set_value();
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.raw, "");
  EXPECT_GE(reply.elapsed, 1400ms);
  EXPECT_LT(reply.elapsed, 4000ms);
  // The server goes on answering.
  EXPECT_EQ(exchange(requestText("GET", "/info/api")).statusLine, "HTTP/1.1 200 OK");
}

TEST(WebSrvLimits, ProcessingLimitIsAMinuteUnlessSet) {
  QorAppWebSrv server(1);
  EXPECT_EQ(server.getProcessingTimeLimit(), std::chrono::steady_clock::duration(60s));
}
