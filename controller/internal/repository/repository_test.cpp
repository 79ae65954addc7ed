#include "internal/repository/repository.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/errors/errors.hpp"
#include "internal/recovery/recovery.hpp"
#include "standin_fixture.hpp"

namespace mirro::repository {
namespace {

using nlohmann::json;

// The base SetUp must run before MakeDeck. The default deck has 10 slides, which the expected
// totals and ending slide rely on. Both lookups read the state afresh and return a copy, so a
// result kept in a variable does not follow later changes.
class RepositoryTest : public testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    deck_ = MakeDeck("talks/deck.pptx", 10);
  }
  // Gives a null JSON value when no presentation has that name, which is how the close test sees
  // that the file is gone. The match is exact, case included.
  json Presentation(const std::string& name) const {
    const json s = State();
    for (const auto& p : s["presentations"])
      if (p["name"] == name) return p;
    return nullptr;
  }
  // Returns the first window of the kind, or null. An entry without a kind reads as an empty
  // string and is passed over instead of throwing.
  json Window(const std::string& kind) const {
    const json s = State();
    for (const auto& w : s["windows"])
      if (w.value("kind", "") == kind) return w;
    return nullptr;
  }
  std::string deck_;
};

TEST_F(RepositoryTest, OpenStartsPowerPointAndRunsAKioskShowOutOfTheWay) {
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  EXPECT_TRUE(Called("start"));
  EXPECT_FALSE(Called("attach"));
  EXPECT_TRUE(Called("put Application.Visible=1"));
  EXPECT_TRUE(Called("call Presentations.Open(" + deck_ + ")"));
  const auto s = State();
  EXPECT_TRUE(s["visible"].get<bool>());
  const auto p = Presentation("deck.pptx");
  EXPECT_EQ(p["settings"]["ShowType"], 3);
  EXPECT_EQ(p["settings"]["RangeType"], 1);
  EXPECT_EQ(p["settings"]["AdvanceMode"], 1);
  EXPECT_FALSE(p["show"].is_null());
  EXPECT_EQ(s["windows"].back()["kind"], "show");  // bottom of the z-order
  EXPECT_EQ(Window("editor")["state"], "minimized");
  EXPECT_FALSE(log_.Contains("unable to hide windows"));
}

TEST_F(RepositoryTest, OpenAttachesToARunningPowerPointAndReusesAnOpenFile) {
  MakeRepo(deck_)->OpenSlideShow();
  // With the show gone but the file still open, the second open has to run the show again without
  // opening the file a second time.
  Update([](json& s) {
    for (auto& p : s["presentations"]) p["show"] = nullptr;
  });
  ClearCalls();
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  EXPECT_TRUE(Called("attach"));
  EXPECT_FALSE(Called("start"));
  EXPECT_FALSE(Called("put Application.Visible=1"));
  EXPECT_FALSE(Called("call Presentations.Open(" + deck_ + ")"));
  EXPECT_TRUE(Called("call SlideShowSettings.Run()"));
  EXPECT_EQ(State()["presentations"].size(), 1u);
}

// Deck.pptx is opened first, so a match that ignored case would take it for deck.pptx and skip the
// Open call. The count of 2 shows that neither replaced the other.
TEST_F(RepositoryTest, NameDifferingOnlyInCaseIsAnotherPresentation) {
  const auto upper = MakeDeck("Deck.pptx");
  MakeRepo(upper)->OpenSlideShow();
  ClearCalls();
  ASSERT_FALSE(MakeRepo(deck_)->OpenSlideShow());
  EXPECT_TRUE(Called("call Presentations.Open(" + deck_ + ")"));
  EXPECT_EQ(State()["presentations"].size(), 2u);
}

TEST_F(RepositoryTest, StateReadFillsTheViewAndIsLastOnlyOnTheLastSlide) {
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  auto r = repo->GetMetadata();
  ASSERT_FALSE(r.err) << r.err.Text();
  const auto& v = *r.value;
  EXPECT_EQ(v.Device, (domain::Device{"windows", "amd64"}));
  EXPECT_EQ(v.SlideShow.FilePath, deck_);
  EXPECT_EQ(v.SlideShow.CurrentSlideNumber, 1);
  EXPECT_EQ(v.SlideShow.ShowPosition, 1);
  EXPECT_EQ(v.SlideShow.TotalSlides, 10);
  EXPECT_EQ(v.SlideShow.StartingSlide, 1);
  // The stand-in reports a stale ending slide of 1, as the application does
  // for "all slides"; the view reports the real end and isLast follows it.
  EXPECT_EQ(Presentation("deck.pptx")["settings"]["EndingSlide"], 1);
  EXPECT_EQ(v.SlideShow.EndingSlide, 10);
  EXPECT_TRUE(v.SlideShow.IsFirstSlide);
  EXPECT_FALSE(v.SlideShow.IsLastSlide);
  EXPECT_TRUE(v.SlideShow.IsActive);
  EXPECT_EQ(v.SlideShow.ShowType, "3");
  EXPECT_EQ(v.SlideShow.RangeType, "1");
  // The window id in the view is the handle written as decimal text.
  EXPECT_EQ(v.WindowId, std::to_string(Window("show")["hwnd"].get<int>()));
  EXPECT_EQ(v.WindowName, "PowerPoint Slide Show - [deck.pptx]");

  // Without a matching window the read still yields a view, with id "0" and an empty name.
  Update([](json& s) { s["windows"] = json::array(); });
  r = repo->GetMetadata();
  EXPECT_EQ(r.value->WindowId, "0");
  EXPECT_EQ(r.value->WindowName, "");
}

TEST_F(RepositoryTest, StepsToBothEnds) {
  deck_ = MakeDeck("short.pptx", 3);
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  struct Step {
    bool next;
    int position;
    bool first, last;
    bool called;  // whether the step reached the application
  };
  // The rows run in order on one show of 3 slides, each starting where the row before it ended, so
  // they cannot be reordered. Position 4 is one past the last slide and counts as neither first
  // nor last.
  const Step steps[] = {
      {true, 2, false, false, true},  {true, 3, false, true, true},
      {true, 4, false, false, true},   // closing black screen (show done)
      {true, 4, false, false, false},  // nothing past the black screen
      {false, 3, false, true, true},  {false, 2, false, false, true},
      {false, 1, true, false, true},  {false, 1, true, false, true},  // asked, stays on 1
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << (s.next ? "next" : "previous") << " to " << s.position);
    // Cleared for each step, so that Called answers for this step and not for an earlier one in
    // the same direction.
    ClearCalls();
    auto r = s.next ? repo->GoToNextSlideWithMetadata() : repo->GoToPreviousSlideWithMetadata();
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value->SlideShow.CurrentSlideNumber, s.position);
    EXPECT_EQ(r.value->SlideShow.IsFirstSlide, s.first);
    EXPECT_EQ(r.value->SlideShow.IsLastSlide, s.last);
    EXPECT_EQ(Called(s.next ? "call SlideShowView.Next()" : "call SlideShowView.Previous()"), s.called);
  }
  EXPECT_TRUE(sleeps_->empty());  // positions moved at once: no waiting
}

TEST_F(RepositoryTest, RetryWaitsOutPositionLagAndFailedReadsThenGivesUp) {
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  // Three reads after the step report position 0, so three waits of 50 ms are recorded before the
  // read that sees slide 2.
  Update([](json& s) { s["lag"] = 3; });
  auto r = repo->GoToNextSlideWithMetadata();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->SlideShow.CurrentSlideNumber, 2);
  EXPECT_EQ(*sleeps_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(50)));
  EXPECT_TRUE(log_.Contains("Current slide position is 0, retrying... attempt=3 direction=Next previousPosition=1"));

  sleeps_->clear();
  // The failures begin after two good reads of State and last for three, so they fall into the
  // retries after the step. There a failed read is logged and tried again instead of ending the
  // step, which still arrives at slide 3.
  Update([](json& s) {
    s["lag"] = 0;
    s["fail"]["SlideShowView.State"] = {{"message", "Call was rejected by callee."}, {"skip", 2}, {"times", 3}};
  });
  r = repo->GoToNextSlideWithMetadata();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->SlideShow.CurrentSlideNumber, 3);
  EXPECT_TRUE(
      log_.Contains("WRN Failed to get metadata during retry error=failed to get SlideShowView.State: "
                    "Call was rejected by callee. attempt=2 direction=Next"));

  sleeps_->clear();
  // This lag outlasts the retries: after 19 waits the step gives up and returns position 0 without
  // an error, so a caller can meet slide 0 in a successful result.
  Update([](json& s) { s["lag"] = 1000; });
  r = repo->GoToNextSlideWithMetadata();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->SlideShow.CurrentSlideNumber, 0);  // the extra read's result, unchanged
  EXPECT_EQ(sleeps_->size(), 19u);
}

TEST_F(RepositoryTest, StateReadWithoutAShowDependsOnTheApplicationLanguage) {
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  Update([](json& s) { s["presentations"][0]["show"] = nullptr; });
  auto r = repo->GetMetadata();
  EXPECT_TRUE(Is(r.err, errors::ErrNoSlideshowRunning));
  // The error comes with a value, an empty view, so the result holds both at once.
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, domain::SlideShowView{});

  // The same missing show now surfaces as the wrapped automation error, because the exception text
  // differs with the language.
  Update([](json& s) { s["language"] = "fr"; });
  r = repo->GetMetadata();
  EXPECT_FALSE(Is(r.err, errors::ErrNoSlideshowRunning));
  EXPECT_TRUE(r.err.Text().starts_with("failed to get Presentation.SlideShowWindow: Exception occurred. ("));
}

TEST_F(RepositoryTest, CloseQuitsOnlyWhenNoPresentationIsLeft) {
  const auto other = MakeDeck("other.pptx");
  MakeRepo(other)->OpenSlideShow();
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  // other.pptx stays open from here on, so closing deck.pptx exits its show, saves and closes it
  // but must leave the application running.
  ClearCalls();
  ASSERT_FALSE(repo->CloseSlideShow());
  EXPECT_TRUE(Called("call SlideShowView.Exit()"));
  EXPECT_TRUE(Called("call Presentation.Save()"));
  EXPECT_TRUE(Called("call Presentation.Close()"));
  EXPECT_FALSE(Called("call Application.Quit()"));
  EXPECT_TRUE(State()["running"].get<bool>());
  EXPECT_TRUE(Presentation("deck.pptx").is_null());

  // The calls are not cleared in between: Quit was absent after the first close, so finding it
  // below ties it to this one, which closes the last presentation.
  auto otherRepo = MakeRepo(other);
  ASSERT_FALSE(otherRepo->CloseSlideShow());
  EXPECT_TRUE(Called("call Application.Quit()"));
  EXPECT_FALSE(State()["running"].get<bool>());
  EXPECT_EQ(standin::LiveReferences(), 0);  // nothing held once closed, though the repositories live
}

// Nothing was opened beforehand, so the close fails, and the reference it took to look for the
// file must still be released.
TEST_F(RepositoryTest, CloseWithoutTheFileOpenStillGivesTheApplicationBack) {
  auto repo = MakeRepo(deck_);
  auto err = repo->CloseSlideShow();
  EXPECT_TRUE(Is(err, errors::ErrNoPresentationOpen));
  EXPECT_EQ(standin::LiveReferences(), 0);
}

TEST_F(RepositoryTest, PowerPointAbsent) {
  ::unsetenv(standin::kStateEnv);
  auto repo = MakeRepo(deck_);
  // Absence is an answer here, not a failure: the result is false with no error, and the reason
  // goes to the log. Opening returns that same reason as its error.
  auto [installed, err] = repo->IsPptInstalled();
  EXPECT_FALSE(installed);
  EXPECT_FALSE(err);
  EXPECT_TRUE(log_.Contains("WRN Powerpoint is not installed error=powerpoint is not installed: Class not registered"));
  auto openErr = repo->OpenSlideShow();
  EXPECT_EQ(openErr.Text(), "powerpoint is not installed: Class not registered");
  EXPECT_EQ(errors::lookup(openErr).exitCode, 8);
}

TEST_F(RepositoryTest, ClosedFromOutsideFailsUntilACloseReleasesTheStaleObject) {
  auto repo = MakeRepo(deck_);
  ASSERT_FALSE(repo->OpenSlideShow());
  Update([](json& s) {
    s["running"] = false;
    s["presentations"] = json::array();
  });
  // Being installed does not depend on the application still running.
  EXPECT_TRUE(repo->IsPptInstalled().value);
  auto r = repo->GetMetadata();
  EXPECT_EQ(r.err.Text(), "failed to get Application.Presentations: The RPC server is unavailable.");
  EXPECT_TRUE(repo->OpenSlideShow().Text().find("The RPC server is unavailable.") != std::string::npos);
  // The close fails too, yet it drops the stale reference. That is what lets the next open start
  // the application anew, where the open before it kept failing.
  EXPECT_TRUE(repo->CloseSlideShow());
  EXPECT_EQ(standin::LiveReferences(), 0);
  ClearCalls();
  ASSERT_FALSE(repo->OpenSlideShow());
  EXPECT_TRUE(Called("start"));
  EXPECT_FALSE(repo->GetMetadata().err);
}

TEST_F(RepositoryTest, AutomationFailuresBecomeTheirErrors) {
  struct Case {
    const char* member;
    const char* operation;
    std::string text;  // expected error text, empty: the operation succeeds
    std::string logged;
  };
  const std::string ex = "Exception occurred. (boom)";
  // A failed Save or Close of the presentation is logged as a warning and the close still
  // succeeds, hence the empty text; a failed Exit or Quit is returned. Failures while opening the
  // file gain an outer "failed to open presentation", while those of the show settings do not.
  const Case cases[] = {
      {"Application.Visible", "open",
       "failed to open presentation: failed to set PowerPoint application visibility: " + ex, ""},
      {"Presentations.Open", "open", "failed to open presentation: failed to open presentation: " + ex, ""},
      {"Presentations.Count", "open", "failed to open presentation: failed to get Presentations.Count: " + ex,
       "ERR findThePresentation failed"},
      {"SlideShowSettings.ShowType", "open", "failed to set showtype: " + ex, ""},
      {"SlideShowSettings.AdvanceMode", "open", "failed to set advancemode: " + ex, ""},
      {"SlideShowSettings.Run", "open", "failed to run slideshow: " + ex, ""},
      {"SlideShowView.Exit", "close", "failed to stop slideshow: " + ex, ""},
      {"Presentation.Save", "close", "", "WRN failed to save presentation error=" + ex},
      {"Presentation.Close", "close", "", "WRN failed to close presentation"},
      {"Application.Quit", "close", "failed to quit application: " + ex, ""},
      {"SlideShowView.Next", "next", "failed to move to the Next slide: " + ex, ""},
      {"Slides.Count", "get", "failed to get Slides.Count: " + ex, ""},
      {"QueryDispatch", "open", "failed to query powerpoint com object interface: No such interface supported", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Each row starts from an empty state, so neither a planted failure nor an open file carries
    // over from the row before.
    standin::WriteState(statePath_, json::object());
    auto repo = MakeRepo(deck_);
    // The other operations need a running show, and it must be opened before the failure is
    // planted.
    if (std::string(c.operation) != "open") {
      ASSERT_FALSE(repo->OpenSlideShow());
    }
    Update([&](json& s) { s["fail"][c.member] = "boom"; });
    if (std::string(c.member) == "QueryDispatch") repo->Cleanup();
    const std::string op = c.operation;
    Error err = op == "open"    ? repo->OpenSlideShow()
                : op == "close" ? repo->CloseSlideShow()
                : op == "next"  ? repo->GoToNextSlideWithMetadata().err
                                : repo->GetMetadata().err;
    EXPECT_EQ(err.Text(), c.text);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
    // Destroying the repository must release whatever a failed operation left attached, so the
    // count is taken after it.
    repo.reset();
    EXPECT_EQ(standin::LiveReferences(), 0);
  }
}

TEST_F(RepositoryTest, PanicInsideACallLeavesTheRepositoryUsable) {
  auto base = MakeRepo(deck_);
  // The decorator turns an exception thrown inside a call into an error that names the operation.
  // The locks and references taken in the base repository must be released as the exception passes
  // through.
  recovery::RepositoryDecorator repo(base, log_.Logger());
  ASSERT_FALSE(repo.OpenSlideShow());
  Update([](json& s) { s["panic"]["Slides.Count"] = "boom"; });
  auto r = repo.GetMetadata();
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err.Text(), "GetMetadata failed due to panic: boom");
  EXPECT_FALSE(errors::lookup(r.err).found);
  EXPECT_TRUE(
      log_.Contains("ERR repository operation panic recovered error=repository panic in "
                    "PowerPointRepository.GetMetadata: boom component=repository-recovery operation=GetMetadata "
                    "repository=PowerPointRepository stack="));
  // A step reads the slide count as well, so it hits the same panic. It stops before moving the
  // show: the next good step goes from slide 1 to 2, not to 3.
  EXPECT_EQ(repo.GoToNextSlideWithMetadata().err.Text(), "GoToNextSlideWithMetadata failed due to panic: boom");
  Update([](json& s) { s["panic"] = json::object(); });
  // Exclusive and shared operations both get the lock again.
  auto next = repo.GoToNextSlideWithMetadata();
  ASSERT_FALSE(next.err);
  EXPECT_EQ(next.value->SlideShow.CurrentSlideNumber, 2);
  EXPECT_FALSE(repo.GetMetadata().err);
  EXPECT_FALSE(repo.CloseSlideShow());
  EXPECT_EQ(standin::LiveReferences(), 0);
}

}  // namespace
}  // namespace mirro::repository
