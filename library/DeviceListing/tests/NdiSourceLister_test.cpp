// The NDI listers against the stand-in runtime's scripted senders.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "QorNdiRuntime.h"
#include "cNdiSourceLister.h"
#include "qortest/LogCapture.h"

namespace {

namespace ndi = korr::qor::platform::ndi;
using korr::qor::cDynamicSourceNdiLister;
using korr::qor::cSourceNdiLister;
using korr::qor::NdiSource;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The defaults script a sender that is there from the start and stays; only B in the cycle test is
// given both times.
ndi::Sender sender(const std::string& name, const std::string& url, int64_t appearMs = 0, int64_t vanishMs = -1) {
  ndi::Sender s;
  s.name = name;
  s.url = url;
  s.appearMs = appearMs;
  s.vanishMs = vanishMs;
  return s;
}

// Replaces the whole script. Tests that change it end with script({}), which removes the senders
// and lets initialising succeed again for the next test.
void script(std::vector<ndi::Sender> senders, bool initialize = true) {
  ndi::Script s;
  s.initialize = initialize;
  s.senders = std::move(senders);
  ndi::setScript(s);
}

// Keeps the order of the sources, so comparisons with an expected list check order as well as
// content.
std::vector<std::string> names(const std::vector<NdiSource>& sources) {
  std::vector<std::string> out;
  for (const NdiSource& s : sources) out.push_back(s.name);
  return out;
}

// Waits until the dynamic lister shows the names; answers how long it took.
std::chrono::milliseconds waitForNames(cDynamicSourceNdiLister& lister, const std::vector<std::string>& expected) {
  // Polls every 5 ms for up to 5 s. On a time-out the check below reports the names found, but as
  // it is not fatal the calling test goes on.
  const auto start = Clock::now();
  while (names(lister.getSources()) != expected && Clock::now() - start < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(names(lister.getSources()), expected);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(NdiSourcesJson, ListsAsTheEngineWritesThem) {
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({}), "[]");
  // The initialisers give name, then address, while the text has address first. Quotes and line
  // breaks inside a name must come out escaped.
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{"A (1)", "10.0.0.1:5961"}, {"B \"2\"\n", "x"}}),
            "[\n{\n\"address\": \"10.0.0.1:5961\",\n\"name\": \"A (1)\"\n},\n{\n\"address\": \"x\",\n"
            "\"name\": \"B \\\"2\\\"\\n\"\n}\n]");
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{std::string("\x01\xC3\xA9"), ""}}),
            "[\n{\n\"address\": \"\",\n\"name\": \"\\u0001\xC3\xA9\"\n}\n]");
}

TEST(NdiSourcesJson, NameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  std::string json;
  // FF and FE occur in no valid UTF-8, so each turns into its own EF BF BD, which is U+FFFD. The
  // bytes around them stay.
  ASSERT_NO_THROW(json = korr::qor::formatNdiSourcesJson({{std::string("CAM (\xFF\xFEx)"), "a"}}));
  EXPECT_NE(json.find("\"CAM (\xEF\xBF\xBD\xEF\xBF\xBDx)\""), std::string::npos) << json;
}

// The same replacement as every other listing's: each byte of a sequence
// that ends too early becomes one U+FFFD, the address too.
TEST(NdiSourcesJson, ReplacesAsEveryListingDoes) {
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 opens a three-byte character whose last byte is missing, hence two replacements in the
  // name; C3 is cut off by the end of the address, hence one there.
  EXPECT_EQ(korr::qor::formatNdiSourcesJson({{std::string("CAM \xE2\x82 (1)"), std::string("10.0.0.1\xC3")}}),
            "[\n{\n\"address\": \"10.0.0.1" + fffd + "\",\n\"name\": \"CAM " + fffd + fffd + " (1)\"\n}\n]");
}

TEST(NdiSourcesJson, OneShotListingWaitsForTheFinder) {
  script({sender("HOST (Cam)", "10.0.0.1:1"), sender("HOST (Mix)", "10.0.0.1:2")});
  EXPECT_EQ(korr::qor::listNdiSourcesJson(),
            "[\n{\n\"address\": \"10.0.0.1:1\",\n\"name\": \"HOST (Cam)\"\n},\n{\n\"address\": \"10.0.0.1:2\",\n"
            "\"name\": \"HOST (Mix)\"\n}\n]");

  // With no senders the listing has to wait out its time limit before it answers "[]". The lower
  // bound catches an answer given too early, the upper one a wait that runs on.
  script({});
  const auto start = Clock::now();
  EXPECT_EQ(korr::qor::listNdiSourcesJson(), "[]");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2400ms);
  EXPECT_LT(waited, 4000ms);
}

TEST(NdiSourceLister, FailingInitialiseIsLoggedAndListsNothing) {
  // A sender is scripted although initialising fails, so the empty list below comes from the
  // failure and not from a lack of senders.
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
  // Stopping after a failed start must be harmless.
  dynamic.stop();
  script({});
}

TEST(DynamicNdiSourceLister, SourcesAppearAndVanishWithinTheCycle) {
  script({sender("A (1)", "a"), sender("B (2)", "b", 400, 900)});
  cDynamicSourceNdiLister lister;
  ASSERT_TRUE(lister.start());
  waitForNames(lister, {"A (1)"});
  // B appears at 400 ms and vanishes at 900 ms; each shows within a cycle
  // (at most 300 ms) of the change, with room for a loaded machine.
  const auto appeared = waitForNames(lister, {"A (1)", "B (2)"});
  // Counted from the call above, after the script was set: at worst 400 ms until B comes plus a
  // 300 ms cycle, so 700 ms are left to spare.
  EXPECT_LT(appeared, 1400ms);
  const auto start = Clock::now();
  waitForNames(lister, {"A (1)"});
  EXPECT_LT(Clock::now() - start, 1400ms);

  // Adds to the running script instead of replacing it, so A has to stay listed in front of C.
  ndi::addSender(sender("C (3)", "c"));
  EXPECT_LT(waitForNames(lister, {"A (1)", "C (3)"}), 1000ms);
  lister.stop();
  script({});
}

TEST(DynamicNdiSourceLister, GetSourcesAnswersAtOnceWhileTheFinderWaits) {
  script({sender("A (1)", "a")});
  cDynamicSourceNdiLister lister;
  ASSERT_TRUE(lister.start());
  waitForNames(lister, {"A (1)"});
  // Nothing changes now, so the monitoring thread sits in its 200 ms wait
  // holding the finder lock most of the time.
  auto slowest = Clock::duration::zero();
  // Forty calls with 10 ms pauses span at least 400 ms, longer than a whole cycle. If getSources
  // needed the finder lock, some call would meet the 200 ms wait and could exceed the 100 ms
  // limit.
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(lister.getSources().size(), 1u);
    slowest = std::max(slowest, Clock::now() - start);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(slowest, 100ms);
  lister.stop();
  script({});
}

TEST(DynamicNdiSourceLister, StartTwiceStopTwiceAndRestart) {
  script({sender("A (1)", "a")});
  qortest::LogCapture log;
  cDynamicSourceNdiLister lister;
  lister.stop();  // never started: nothing
  ASSERT_TRUE(lister.start());
  // The refused second start must leave the first run working, which the wait for A below
  // confirms.
  EXPECT_FALSE(lister.start());
  EXPECT_TRUE(log.contains("Cannot start NDI source monitoring as it is already running."));
  waitForNames(lister, {"A (1)"});
  lister.stop();
  lister.stop();
  // Three stops were called but only the one that ended a run may log. The exit line is checked
  // right after stop returns, so the loop must have finished by then.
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

TEST(DynamicNdiSourceLister, CreatingTheFinderAgainDoesNotDeadlock) {
  cDynamicSourceNdiLister lister;
  // Both calls run in turn on another thread, the second only if the first succeeded, so it meets
  // a finder that already exists.
  auto done = std::async(std::launch::async, [&] { return lister.createFinder() && lister.createFinder(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "second createFinder never returned";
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
  // Set again so that the last check can show that failed probes leave the caller's string alone.
  version = "untouched";
  EXPECT_FALSE(korr::qor::probeNdiRuntimeLibrary("libQorNoSuchRuntime.so", &version));
  EXPECT_TRUE(log.contains("NDI is unavailable : "));
  // The C maths library loads but has no NDI symbols, so this reaches the second kind of failure,
  // with its own message.
  EXPECT_FALSE(korr::qor::probeNdiRuntimeLibrary("libm.so.6", &version));
  EXPECT_TRUE(log.contains("NDI is available, but couldn't load symbols! "));
  EXPECT_EQ(version, "untouched");
  ndi::setScript({});
}

}  // namespace
