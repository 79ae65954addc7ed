// The NDI listers against the stand-in runtime's scripted senders.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "QorNdiRuntime.h"
#include "cSourceNdiLister.h"
#include "qortest/LogCapture.h"

namespace {

namespace ndi = korr::qor::platform::ndi;
using korr::qor::cDynamicSourceNdiLister;
using korr::qor::cSourceNdiLister;
using korr::qor::NdiSource;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ndi::Sender sender(const std::string& name, const std::string& url, int64_t appearMs = 0, int64_t vanishMs = -1) {
  ndi::Sender s;
  s.name = name;
  s.url = url;
  s.appearMs = appearMs;
  s.vanishMs = vanishMs;
  return s;
}

void script(std::vector<ndi::Sender> senders, bool initialize = true) {
  ndi::Script s;
  s.initialize = initialize;
  s.senders = std::move(senders);
  ndi::setScript(s);
}

std::vector<std::string> names(const std::vector<NdiSource>& sources) {
  std::vector<std::string> out;
  for (const NdiSource& s : sources) out.push_back(s.name);
  return out;
}

// Waits until the dynamic lister shows the names (the time is a ceiling for
// a loaded machine); answers how long after `since` it was.
std::chrono::milliseconds waitForNames(cDynamicSourceNdiLister& lister, const std::vector<std::string>& expected,
                                       Clock::time_point since = Clock::now()) {
  const auto start = Clock::now();
  while (names(lister.getSources()) != expected && Clock::now() - start < 30s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(names(lister.getSources()), expected);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

TEST(NdiSourcesJson, ListsAsTheEngineWritesThem) {
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({}), "[]");
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{"A (1)", "10.0.0.1:5961"}, {"B \"2\"\n", "x"}}),
            "[\n{\n\"address\": \"10.0.0.1:5961\",\n\"name\": \"A (1)\"\n},\n{\n\"address\": \"x\",\n"
            "\"name\": \"B \\\"2\\\"\\n\"\n}\n]");
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{std::string("\x01\xC3\xA9"), ""}}),
            "[\n{\n\"address\": \"\",\n\"name\": \"\\u0001\xC3\xA9\"\n}\n]");
}

TEST(NdiSourcesJson, NameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  std::string json;
  ASSERT_NO_THROW(json = korr::qor::formatNdiSourcesJson({{std::string("CAM (\xFF\xFEx)"), "a"}}));
  EXPECT_NE(json.find("\"CAM (\xEF\xBF\xBD\xEF\xBF\xBDx)\""), std::string::npos) << json;
}

// The same replacement as every other listing's: each byte of a sequence
// that ends too early becomes one U+FFFD, the address too.
TEST(NdiSourcesJson, ReplacesAsEveryListingDoes) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{std::string("CAM \xE2\x82 (1)"), std::string("10.0.0.1\xC3")}}),
            "[\n{\n\"address\": \"10.0.0.1" + fffd + "\",\n\"name\": \"CAM " + fffd + fffd + " (1)\"\n}\n]");
}

TEST(NdiSourcesJson, OneShotListingWaitsForTheFinder) {
  script({sender("HOST (Cam)", "10.0.0.1:1"), sender("HOST (Mix)", "10.0.0.1:2")});
  EXPECT_EQ(korr::qor::listNdiSourcesJson(),
            "[\n{\n\"address\": \"10.0.0.1:1\",\n\"name\": \"HOST (Cam)\"\n},\n{\n\"address\": \"10.0.0.1:2\",\n"
            "\"name\": \"HOST (Mix)\"\n}\n]");

  // With nobody there it waits the finder's whole 2.5 s, and not much more:
  // a loaded machine adds milliseconds, a wait that ignored its time-out
  // would not end at all.
  script({});
  const auto start = Clock::now();
  EXPECT_EQ(korr::qor::listNdiSourcesJson(), "[]");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 10s);
}

TEST(SourceNdiLister, FailingInitialiseIsLoggedAndListsNothing) {
  script({sender("HOST (Cam)", "u")}, false);
  qortest::LogCapture log;
  {
    cSourceNdiLister lister;
    EXPECT_TRUE(log.contains("Couldn't Initialize NDI library."));
    EXPECT_TRUE(lister.listOnce().empty());
  }
  cDynamicSourceNdiLister dynamic;
  EXPECT_FALSE(dynamic.start());
  EXPECT_TRUE(log.contains("Fail to start NDI source monitoring"));
  dynamic.stop();
  script({});
}

// Each change shows within a cycle (at most 300 ms) of the moment it came;
// the bound leaves a loaded machine more than a second beyond that. B is
// there for three seconds, so that no stall of the lister can miss it.
TEST(DynamicSourceNdiLister, SourcesAppearAndVanishWithinTheCycle) {
  constexpr auto withinACycle = 1500ms;
  const auto scripted = Clock::now();  // the script's times count from a moment after this
  script({sender("A (1)", "a"), sender("B (2)", "b", 400, 3400)});
  cDynamicSourceNdiLister lister;
  ASSERT_TRUE(lister.start());
  waitForNames(lister, {"A (1)"});
  // Counted from the scripted moments, which come a little after these:
  // never before them, and soon after.
  const auto appeared = waitForNames(lister, {"A (1)", "B (2)"}, scripted + 400ms);
  EXPECT_GE(appeared, 0ms);
  EXPECT_LT(appeared, withinACycle);
  const auto vanished = waitForNames(lister, {"A (1)"}, scripted + 3400ms);
  EXPECT_GE(vanished, 0ms);
  EXPECT_LT(vanished, withinACycle);

  const auto added = Clock::now();
  ndi::addSender(sender("C (3)", "c"));
  EXPECT_LT(waitForNames(lister, {"A (1)", "C (3)"}, added), withinACycle);
  lister.stop();
  script({});
}

// Nothing changes now, so the monitoring thread sits in its 200 ms wait for
// most of each cycle: a list behind the finder's lock would hold a call
// there once every cycle, for most of the wait. A loaded machine may stall
// a call now and then, never once a cycle.
TEST(DynamicSourceNdiLister, GetSourcesAnswersAtOnceWhileTheFinderWaits) {
  script({sender("A (1)", "a")});
  cDynamicSourceNdiLister lister;
  ASSERT_TRUE(lister.start());
  waitForNames(lister, {"A (1)"});
  int held = 0, calls = 0;
  const auto end = Clock::now() + 2400ms;  // eight cycles
  while (Clock::now() < end) {
    const auto start = Clock::now();
    EXPECT_EQ(lister.getSources().size(), 1u);
    held += Clock::now() - start >= 100ms;
    ++calls;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(held, 2) << held << " of " << calls << " calls took 100 ms or more";
  lister.stop();
  script({});
}

TEST(DynamicSourceNdiLister, StartTwiceStopTwiceAndRestart) {
  script({sender("A (1)", "a")});
  qortest::LogCapture log;
  cDynamicSourceNdiLister lister;
  lister.stop();  // never started: nothing
  ASSERT_TRUE(lister.start());
  EXPECT_FALSE(lister.start());
  EXPECT_TRUE(log.contains("Cannot start NDI source monitoring as it is already running."));
  waitForNames(lister, {"A (1)"});
  lister.stop();
  lister.stop();
  EXPECT_EQ(log.count("Stopping NDI source monitoring ..."), 1u);
  EXPECT_EQ(log.count("NDI source monitoring's main loop exited properly."), 1u);

  // The list outlives the stop and keeps the first run's sources until the
  // second run's first refresh.
  script({sender("B (2)", "b")});
  EXPECT_EQ(names(lister.getSources()), std::vector<std::string>{"A (1)"});
  ASSERT_TRUE(lister.start());
  waitForNames(lister, {"B (2)"});
  script({});
}

TEST(DynamicSourceNdiLister, CreatingTheFinderAgainDoesNotDeadlock) {
  cDynamicSourceNdiLister lister;
  auto done = std::async(std::launch::async, [&] { return lister.createFinder() && lister.createFinder(); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "second createFinder never returned";
  EXPECT_TRUE(done.get());
  lister.destroyFinder();
}

TEST(NdiProbe, TellsTheVersionOrWhyNot) {
  ndi::Script s;
  s.version = "stand-in 6.1.0.3";
  ndi::setScript(s);
  std::string version = "untouched";
  EXPECT_TRUE(korr::qor::probeNdiRuntime(&version));
  EXPECT_EQ(version, "6.1.0.3");
  s.version = "6.1.0";
  ndi::setScript(s);
  EXPECT_TRUE(korr::qor::probeNdiRuntime(&version));
  EXPECT_EQ(version, "");
  EXPECT_TRUE(korr::qor::probeNdiRuntime());

  qortest::LogCapture log;
  version = "untouched";
  EXPECT_FALSE(korr::qor::probeNdiRuntimeLibrary("libQorNoSuchRuntime.so", &version));
  EXPECT_TRUE(log.contains("NDI is unavailable : "));
  EXPECT_FALSE(korr::qor::probeNdiRuntimeLibrary("libm.so.6", &version));
  EXPECT_TRUE(log.contains("NDI is available, but couldn't load symbols! "));
  EXPECT_EQ(version, "untouched");
  ndi::setScript({});
}

}  // namespace
