// The API's operations over one shared Application and the presentation
// stand-in, called as the server's request tasks call them: several at once.

#include "internal/api/handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "standin_fixture.hpp"

namespace mirro::handlers {
namespace {

using namespace std::chrono_literals;
using context::Context;

// Far past what any wait here takes on a loaded machine under a sanitizer.
constexpr auto kCeiling = 60s;

class Handlers : public testing::StandinTest {
 protected:
  // A logger whose every line goes through `hear` first.
  static log::LoggerPtr Hearing(std::function<void(std::string_view)> hear) {
    auto sink = std::make_shared<log::Sink>();
    sink->write = std::move(hear);
    return std::make_shared<log::LoggerWrapper>(sink, log::Level::Trace,
                                                std::vector<std::pair<std::string, log::Any>>{});
  }
  std::shared_ptr<app::Application> MakeApp(log::LoggerPtr logger = log::Discard()) {
    return std::make_shared<app::Application>(std::move(logger), MakePlatform());
  }
  static api::Result Open(HttpServer& server, const std::string& path) {
    api::OpenSlideShowRequestObject request;
    request.Body = std::make_shared<api::OpenSlideShowJSONRequestBody>();
    request.Body->FilePath = path;
    return server.OpenSlideShow(Context::Background(), request);
  }
  // What an answer with a view says: its file for a 200, else its status and
  // error code.
  template <class Ok200, class Fallback>
  static std::string Said(const api::Result& r) {
    if (const auto ok = std::dynamic_pointer_cast<const Ok200>(r.first)) return ok->body.FilePath;
    if (const auto e = std::dynamic_pointer_cast<const Fallback>(r.first))
      return std::to_string(e->StatusCode) + " " + e->Body.Code;
    return "another answer";
  }
  static std::string OpenSaid(const api::Result& r) {
    return Said<api::OpenSlideShow200JSONResponse, api::OpenSlideShowdefaultJSONResponse>(r);
  }
  static std::string ShowOf(HttpServer& server) {
    return Said<api::GetSlideShow200JSONResponse, api::GetSlideShowdefaultJSONResponse>(
        server.GetSlideShow(Context::Background(), {}));
  }
};

// Two opens at once each answer with a view of their own file: one that
// swapped in its set goes on with it, even when the other swaps in its own
// before the first has used it. Here the first open is held, right after its
// swap, until the second has made its own.
TEST_F(Handlers, TwoOpensAtOnceEachAnswerWithTheirOwnFile) {
  const std::string first = MakeDeck("first.pptx"), second = MakeDeck("second.pptx");
  std::mutex mu;
  std::condition_variable cv;
  bool firstHeld = false, secondSwapped = false, swappedWhileHeld = false;
  auto note = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  auto app = MakeApp(Hearing([&](std::string_view line) {
    if (line.find("application initialized actions") != std::string_view::npos &&
        line.find("second.pptx") != std::string_view::npos)
      note(secondSwapped);
  }));
  HttpServer server(app, Hearing([&](std::string_view line) {
                      if (line.find("Initialized application with provided file path") == std::string_view::npos ||
                          line.find("first.pptx") == std::string_view::npos)
                        return;
                      note(firstHeld);
                      std::unique_lock lock(mu);
                      swappedWhileHeld = cv.wait_for(lock, kCeiling, [&] { return secondSwapped; });
                    }));
  api::Result firstAnswer, secondAnswer;
  std::thread opener([&] { firstAnswer = Open(server, first); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kCeiling, [&] { return firstHeld; }));
  }
  secondAnswer = Open(server, second);
  opener.join();
  // Neither open waits for the other's whole run.
  EXPECT_TRUE(swappedWhileHeld);
  EXPECT_EQ(OpenSaid(firstAnswer), first);
  EXPECT_EQ(OpenSaid(secondAnswer), second);
  // The later swap is the current show.
  EXPECT_EQ(app->GetCurrentFilePath(), second);
  EXPECT_EQ(ShowOf(server), second);
}

// The first health check makes the Application ready for its path (none
// here) only while it is not ready by the time of its swap: racing the
// first open, it never puts its own set in place of the open's, so that the
// show after an open answered 200 is the open's. The health checks start at
// offsets that sweep across the open's way to its swap, round after round.
TEST_F(Handlers, FirstHealthChecksRacingTheFirstOpenLeaveTheOpensShow) {
  const std::string deck = MakeDeck("deck.pptx");
  constexpr int kRounds = 40, kChecks = 3;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto app = MakeApp();
    HttpServer server(app, log::Discard());
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> healthy{0};
    api::Result opened;
    std::vector<std::thread> tasks;
    auto start = [&](std::chrono::microseconds offset) {
      ++ready;
      while (!go) {}
      const auto at = std::chrono::steady_clock::now() + offset;
      while (std::chrono::steady_clock::now() < at) {}
    };
    tasks.emplace_back([&] {
      start(0us);
      opened = Open(server, deck);
    });
    for (int c = 0; c < kChecks; ++c) {
      tasks.emplace_back([&, c] {
        start(std::chrono::microseconds((round * kChecks + c) % 100));
        if (std::dynamic_pointer_cast<const api::HealthCheck200JSONResponse>(
                server.HealthCheck(Context::Background(), {}).first))
          ++healthy;
      });
    }
    while (ready < kChecks + 1) {}
    go = true;
    for (auto& t : tasks) t.join();
    ASSERT_EQ(OpenSaid(opened), deck) << "round " << round;
    EXPECT_EQ(healthy, kChecks);
    if (app->GetCurrentFilePath() != deck || ShowOf(server) != deck) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds of " << kRounds << " that left the Application off the open's show";
}

// Steps, reads and opens of two files all at once over one Application.
// Each answer is a view of one of the two files, or, for a request that came
// between an open's swap and the start of its show, that no presentation is
// open or no slide show is running yet; the show afterwards is that of the
// last open.
TEST_F(Handlers, StepsAndReadsBesideOpensOfAnotherFile) {
  const std::string a = MakeDeck("a.pptx", 50), b = MakeDeck("b.pptx", 50);
  const std::set<std::string> notYet = {"404 powerpoint.error.noPresentationOpen",
                                        "404 powerpoint.error.noSlideshowRunning",
                                        "500 powerpoint.error.noSlideshowRunning"};
  auto app = MakeApp();
  HttpServer server(app, log::Discard());
  ASSERT_EQ(OpenSaid(Open(server, a)), a);
  std::mutex mu;
  std::vector<std::string> odd;
  auto judge = [&](const std::string& said) {
    if (said == a || said == b || notYet.count(said)) return;
    std::lock_guard lock(mu);
    odd.push_back(said);
  };
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      const auto ctx = Context::Background();
      for (int i = 0; i < 10; ++i) {
        switch ((t + i) % 3) {
          case 0:
            judge(Said<api::GoToNext200JSONResponse, api::GoToNextdefaultJSONResponse>(server.GoToNext(ctx, {})));
            break;
          case 1:
            judge(Said<api::GoToPrevious200JSONResponse, api::GoToPreviousdefaultJSONResponse>(
                server.GoToPrevious(ctx, {})));
            break;
          default: judge(ShowOf(server)); break;
        }
      }
    });
  }
  std::string last;
  tasks.emplace_back([&] {
    for (int i = 0; i < 6; ++i) {
      last = i % 2 ? a : b;
      const std::string said = OpenSaid(Open(server, last));
      if (said != last) judge("open: " + said);
    }
  });
  for (auto& t : tasks) t.join();
  EXPECT_TRUE(odd.empty()) << odd.size() << " answers of no kind expected, the first: " << odd.front();
  EXPECT_EQ(ShowOf(server), last);
}

}  // namespace
}  // namespace mirro::handlers
