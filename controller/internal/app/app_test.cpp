/*
 * Runs the action handlers through Application, and the logging, recovery, context and task-start
 * helpers around them, against a simulated presentation program. Its state is reached through an
 * environment variable: with the variable set the program counts as installed, without it as
 * absent. Most checks read both the returned result and the captured log text, so a change of
 * wording in a log line or an error breaks them too.
 */
#include "internal/app/application.hpp"
#include "internal/app/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "internal/decorator/decorator.hpp"
#include "internal/errors/errors.hpp"
#include "internal/recovery/recovery.hpp"
#include "qortest/Wait.h"
#include "standin_fixture.hpp"

namespace mirro::app {
namespace {

using context::Context;

class AppTest : public testing::StandinTest {
 protected:
  // Application holds a mutex and declares its own copy constructor, so it cannot be moved. The
  // return either builds the object in place or copies it, and a copy shares the action set just
  // made.
  Application MakeApp(const std::string& path) {
    Application a(log_.Logger(), MakePlatform());
    a.InitActions(path);
    return a;
  }
};

TEST_F(AppTest, ReadinessFollowsInitActions) {
  Application fresh(log_.Logger(), MakePlatform());
  EXPECT_FALSE(fresh.IsInitialized());
  // A default record does hold an action set, but its handlers are null and there is no
  // repository, so it is not ready.
  EXPECT_FALSE(Application().IsInitialized());
  // Readiness depends on the repository and the handlers, not on the path, so an empty path is
  // enough.
  fresh.InitActions("");
  EXPECT_TRUE(fresh.IsInitialized());
  EXPECT_EQ(fresh.GetCurrentFilePath(), "");
  EXPECT_TRUE(log_.Contains("TRC application initialized actions filePath="));
  // Copies share the action set; a new InitActions replaces all three together.
  Application copy = fresh;
  // These compare pointers: equal means the very same set, not one with equal contents.
  EXPECT_EQ(copy.Actions(), fresh.Actions());
  // The swap changes only the copy's own members; fresh goes on with the set both shared before.
  copy.InitActions("/x.pptx");
  EXPECT_NE(copy.Actions(), fresh.Actions());
  EXPECT_NE(copy.Repo(), fresh.Repo());
  EXPECT_EQ(copy.GetCurrentFilePath(), "/x.pptx");
  // Each swap gives the set it put in place; the conditional one puts one
  // in place only while the record is not ready, for its current path.
  Application record(log_.Logger(), MakePlatform());
  // No path was ever given here, so the set is built for the record's empty path.
  const auto made = record.InitActionsIfNotInitialized();
  EXPECT_TRUE(record.IsInitialized());
  EXPECT_EQ(made, record.Actions());
  EXPECT_EQ(record.GetCurrentFilePath(), "");
  const auto opened = record.InitActions("/y.pptx");
  EXPECT_EQ(opened, record.Actions());
  // The record is ready now, so this call builds nothing and hands back the set for /y.pptx.
  EXPECT_EQ(record.InitActionsIfNotInitialized(), opened);
  EXPECT_EQ(record.GetCurrentFilePath(), "/y.pptx");
}

TEST_F(AppTest, ToggleSlideShow) {
  const auto deck = MakeDeck("deck.pptx");
  auto app = MakeApp(deck);
  auto& toggle = *app.Actions()->ToggleSlideShow;
  const auto ctx = Context::Background();

  // Action words are matched by case, so "open" is refused although "OPEN" works.
  EXPECT_EQ(toggle.Handle(ctx, {"open"}).err.Text(), "action 'open' not supported");
  EXPECT_TRUE(Called("start"));  // the installation check ran first
  // Nothing has been opened yet, so there is no show to close.
  EXPECT_TRUE(Is(toggle.Handle(ctx, {"CLOSE"}).err, errors::ErrNoPresentationOpen));

  auto [view, err] = toggle.Handle(ctx, {"OPEN"});
  // Must stop the test on failure: the next line reads view, which may be empty when there is an
  // error.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(view->SlideShow.CurrentSlideNumber, 1);
  EXPECT_TRUE(
      log_.Contains("DBG Executing command action=ToggleSlideShowCommand action_body={\"Action\":\"OPEN\"} "
                    "layer=service"));
  EXPECT_TRUE(log_.Contains("DBG Command executed successfully action=ToggleSlideShowCommand"));

  // Without a show the close still ends as "no presentation open".
  Update([](nlohmann::json& s) { s["presentations"][0]["show"] = nullptr; });
  EXPECT_TRUE(Is(toggle.Handle(ctx, {"CLOSE"}).err, errors::ErrNoPresentationOpen));
  // A failed command has no output, so its result is logged as null.
  EXPECT_TRUE(
      log_.Contains("ERR Failed to execute command error=no presentation is open action=ToggleSlideShowCommand "
                    "action_body={\"Action\":\"CLOSE\"} action_result=null"));

  ::unsetenv(standin::kStateEnv);
  auto absent = MakeApp(deck);
  // "open" is not a supported word either, yet the answer is the missing installation: that check
  // comes before the one on the action word.
  auto r = absent.Actions()->ToggleSlideShow->Handle(ctx, {"open"});
  EXPECT_TRUE(Is(r.err, errors::ErrPptNotInstalled));
  EXPECT_TRUE(Is(absent.Actions()->GetInfo->Handle(ctx, {}).err, errors::ErrPptNotInstalled));
}

TEST_F(AppTest, HealthCheck) {
  const auto ctx = Context::Background();
  struct Case {
    std::string path;
    const char* action;
    bool installed;
    std::optional<bool> app, file;
    std::string error;
  };
  const std::string deck = MakeDeck("deck.pptx");
  // The rows fix three rules. "FILE" looks only for something at the path, so a folder counts as
  // true and a missing file gives false without an error. It also works with the program absent,
  // while "ALL" and "APP" then fail outright and give no partial output. Action words are matched
  // by case, so "all" is an error.
  const Case cases[] = {
      {deck, "ALL", true, true, true, ""},
      {deck, "APP", true, true, std::nullopt, ""},
      {(dir_ / "missing.pptx").string(), "FILE", true, std::nullopt, false, ""},
      {dir_.string(), "FILE", true, std::nullopt, true, ""},
      {deck, "ALL", false, std::nullopt, std::nullopt, "powerpoint is not installed"},
      {deck, "APP", false, std::nullopt, std::nullopt, "powerpoint is not installed"},
      {deck, "FILE", false, std::nullopt, true, ""},
      {deck, "all", true, std::nullopt, std::nullopt, "action 'all' not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.path + (c.installed ? "" : " absent"));
    // Set anew for every row, before the application is built, because a row with the program
    // absent removes the variable for those after it.
    if (c.installed) ::setenv(standin::kStateEnv, statePath_.c_str(), 1);
    else ::unsetenv(standin::kStateEnv);
    // The application is a temporary that ends with this statement; the result is returned by
    // value and outlives it.
    auto [out, err] = MakeApp(c.path).Actions()->HealthCheck->Handle(ctx, {c.action});
    EXPECT_EQ(err.Text(), c.error);
    // A row that expects an error has no output to look at, and reading out would be undefined if
    // it is empty.
    if (!c.error.empty()) continue;
    EXPECT_EQ(out->IsPPTInstalled, c.app);
    EXPECT_EQ(out->IsPPTFile, c.file);
  }
  EXPECT_EQ(nlohmann::json(actions::HealthCheckOutput{std::nullopt, false}).dump(), "{\"IsPPTFile\":false}");
}

// Every method throws, with a different message or type, so that a test can tell which call an
// error came from.
class Exploding final : public repository::PPTRepository {
 public:
  Error CloseSlideShow() override { throw std::runtime_error("close boom"); }
  repository::ViewResult GetMetadata() override { throw std::runtime_error("get boom"); }
  // An int does not derive from std::exception, so a wrapper that caught only that type would let
  // this one through.
  repository::ViewResult GoToNextSlideWithMetadata() override { throw 42; }
  repository::ViewResult GoToPreviousSlideWithMetadata() override { throw std::runtime_error("prev boom"); }
  Result<bool> IsPptInstalled() override { throw std::runtime_error("inst boom"); }
  Error OpenSlideShow() override { throw std::logic_error("boom"); }
};

// A repository whose view names a file that is not UTF-8.
class OddlyNamed final : public repository::PPTRepository {
 public:
  Error CloseSlideShow() override { return {}; }
  repository::ViewResult GetMetadata() override {
    domain::SlideShowView view;
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the "c" of "ck" would become part of \xff.
    view.SlideShow.FilePath =
        "/talks/d\xff"
        "ck.pptx";
    return view;
  }
  repository::ViewResult GoToNextSlideWithMetadata() override { return GetMetadata(); }
  repository::ViewResult GoToPreviousSlideWithMetadata() override { return GetMetadata(); }
  Result<bool> IsPptInstalled() override { return true; }
  Error OpenSlideShow() override { return {}; }
};

// The JSON library by default throws when it prints a string that is not UTF-8. The file name
// holds the byte ff, so this shows that the wrapper still returns the view unharmed and still
// writes its line.
TEST_F(AppTest, LoggingAnActionNeverChangesItsOutcome) {
  const auto action = decorator::WithLogging(actions::NewGetInfoHandler(std::make_shared<OddlyNamed>()), log_.Logger());
  auto [view, err] = action->Handle(Context::Background(), {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(view->SlideShow.FilePath,
            "/talks/d\xff"
            "ck.pptx");  // the caller still gets the bytes
  EXPECT_TRUE(
      log_.Contains("DBG Command executed successfully action=GetInfoCommand action_body={} "
                    "action_result={\"Device\""));
  // In the log the byte ff appears as ef bf bd, the UTF-8 form of the replacement character
  // U+FFFD.
  EXPECT_TRUE(
      log_.Contains("\"FilePath\":\"/talks/d\xef\xbf\xbd"
                    "ck.pptx\""));
}

TEST_F(AppTest, RecoveryWrapperTurnsExceptionsIntoUnclassifiedErrors) {
  recovery::RepositoryDecorator repo(std::make_shared<Exploding>(), log_.Logger());
  const Error open = repo.OpenSlideShow();
  EXPECT_EQ(open.Text(), "OpenSlideShow failed due to panic: boom");
  // The error made from an exception matches no known kind, so callers see it as unclassified.
  EXPECT_FALSE(errors::lookup(open).found);
  EXPECT_TRUE(log_.Contains("repository panic in PowerPointRepository.OpenSlideShow: boom"));
  EXPECT_TRUE(log_.Contains("operation=OpenSlideShow"));
  EXPECT_EQ(repo.CloseSlideShow().Text(), "CloseSlideShow failed due to panic: close boom");
  // A Result with a plain bool still has a value on failure, here false, so err is what tells a
  // failed check from a negative one.
  auto [installed, err] = repo.IsPptInstalled();
  EXPECT_FALSE(installed);
  EXPECT_EQ(err.Text(), "IsPptInstalled failed due to panic: inst boom");
  EXPECT_FALSE(repo.GetMetadata().value);
  // Only the prefix is compared, since the thrown int carries no message text.
  EXPECT_TRUE(
      repo.GoToNextSlideWithMetadata().err.Text().starts_with("GoToNextSlideWithMetadata failed due to panic: "));
  EXPECT_EQ(repo.GoToPreviousSlideWithMetadata().err.Text(),
            "GoToPreviousSlideWithMetadata failed due to panic: prev boom");
}

TEST_F(AppTest, CancellationReachesEveryDerivedContext) {
  const auto root = Context::Background();
  auto [child, cancel] = context::WithCancel(root);
  // The deadline is an hour away, so any error seen below can only come from the parent's cancel.
  const auto grandchild = context::WithDeadline(child, Context::Clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Err());
  cancel();
  EXPECT_TRUE(grandchild.Err().SameAs(context::Canceled));
  // Cancellation goes down to derived contexts, never up to the one they came from.
  EXPECT_FALSE(root.Err());
  // A deadline already past shows in Err at once, with no waiting, and is classified as HTTP
  // status 408.
  const auto past = context::WithDeadline(root, Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(errors::lookup(past.Err()).httpStatus, 408);
}

// A command's context carries the logger and the Application under their
// keys; a later value under a key hides the earlier one, a key of another
// type with the same text meets neither, and a context without them says so
// and yields none.
TEST_F(AppTest, TheCommandContextCarriesTheLoggerAndTheApplication) {
  // Same text as the Application key but another type, so a lookup that compared text alone would
  // find the wrong value.
  struct OtherKey {
    std::string Text() const { return "application"; }
  };
  const auto root = Context::Background();
  auto [cancellable, cancel] = context::WithCancel(root);
  const log::LoggerPtr logger = log_.Logger();
  const auto withLogger = context::WithValue(cancellable, contextKey::Logger, logger);
  // Each WithValue gives a new context and leaves its parent as it was, which is why first still
  // yields /a.pptx after second hides it with /b.pptx.
  const auto first = context::WithValue(withLogger, contextKey::Application, MakeApp("/a.pptx"));
  const auto second = context::WithValue(first, contextKey::Application, MakeApp("/b.pptx"));
  const auto other = context::WithValue(second, OtherKey{}, std::string("not an application"));
  EXPECT_EQ(GetLoggerCtx(other), logger);
  EXPECT_EQ(FetchApplicationCtx(other).GetCurrentFilePath(), "/b.pptx");
  EXPECT_EQ(FetchApplicationCtx(first).GetCurrentFilePath(), "/a.pptx");
  EXPECT_TRUE(FetchApplicationCtx(other).IsInitialized());
  // The copy shares the stored record's action set.
  EXPECT_EQ(FetchApplicationCtx(second).Actions(), FetchApplicationCtx(other).Actions());
  // Values do not stand in the way of cancellation.
  cancel();
  EXPECT_TRUE(other.Err().SameAs(context::Canceled));

  ::testing::internal::CaptureStdout();
  const log::LoggerPtr none = GetLoggerCtx(root);
  const Application empty = FetchApplicationCtx(context::WithValue(root, OtherKey{}, std::string("x")));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "no logger found in ctx\nno app found in ctx\n");
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(empty.IsInitialized());
}

TEST_F(AppTest, SafeStartRecoversOrEndsTheProcess) {
  // The process may already have run other threads by the time of the exit check; this style
  // starts the child by running the test program anew instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<bool> done{false};
  recovery::SafeStart(log_.Logger(), "worker", false, [&] {
    done = true;
    throw std::runtime_error("oops");
  });
  // The task runs on its own, so the test waits for its trace line. The checks after it rely on
  // the flag and the error line being there by then.
  EXPECT_TRUE(qortest::waitUntil([&] { return log_.Contains("panic stack trace"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(done);
  EXPECT_TRUE(log_.Contains("ERR recovered from a failed task error=task worker failed: oops"));
  EXPECT_TRUE(log_.Contains("ERR panic stack trace error=stack trace: "));

  // The body runs in a child process, and the pattern is matched against what that child writes to
  // standard error, hence a sink of its own that writes there. The third argument, true, marks the
  // task as critical, which turns its failure into exit code 1.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<log::Sink>();
        sink->write = [](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); };
        auto logger = std::make_shared<log::LoggerWrapper>(sink, log::Level::Trace,
                                                           std::vector<std::pair<std::string, log::Any>>{});
        recovery::SafeStart(logger, "httpServer", true, [] { throw std::runtime_error("listen failed"); });
        // A ceiling: the failed task ends the process as soon as it runs.
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(1),
      "ERR critical task failed, the process is exiting error=task httpServer failed: listen failed\n.*ERR panic stack "
      "trace");
}

// Many request tasks over one shared Application while the action set is
// replaced underneath them.
TEST_F(AppTest, ConcurrentActionsOverOneRepository) {
  const auto deck = MakeDeck("deck.pptx", 6);
  Application shared(log::Discard(), MakePlatform());
  shared.InitActions(deck);
  // Opened once before any task starts, so all of them meet a show already running.
  ASSERT_FALSE(shared.Actions()->ToggleSlideShow->Handle(Context::Background(), {"OPEN"}).err);

  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const auto set = shared.Actions();  // the copy a request works on
        const auto ctx = Context::Background();
        repository::ViewResult r;
        // Six steps in a row cover each remainder twice, so the 36 calls are 12 next, 12 previous
        // and 12 reads. Starting at different remainders makes the tasks mix their moves.
        switch ((t + i) % 3) {
          case 0: r = set->NextSlide->Handle(ctx, {}); break;
          case 1: r = set->PreviousSlide->Handle(ctx, {}); break;
          default: r = set->GetInfo->Handle(ctx, {}); break;
        }
        const int pos = r.value ? r.value->SlideShow.CurrentSlideNumber : -1;
        // The deck has 6 slides and the range allows one position more. Moves past either end must
        // neither fail nor leave 1 to 7, however the tasks interleave.
        if (r.err || pos < 1 || pos > 7) ++failures;
      }
    });
  }
  // Swaps the set four times while the others run; a request holding an older set can finish on
  // it, as its pointer keeps that set alive.
  tasks.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      shared.InitActions(deck);
      (void)shared.IsInitialized();
    }
  });
  // The tasks refer to shared and failures by reference, so they must end before either is read
  // for the last time or destroyed.
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(shared.IsInitialized());
  // The show was opened through an earlier set and is closed through the latest: it belongs to the
  // program, not to a set.
  EXPECT_FALSE(shared.Actions()->ToggleSlideShow->Handle(Context::Background(), {"CLOSE"}).err);
  // shared is still alive here, so a count of zero also shows that its repository holds no
  // references between calls.
  EXPECT_EQ(standin::LiveReferences(), 0);
}

}  // namespace
}  // namespace mirro::app
