#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "qortest/LogCapture.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wait.h"

using namespace korr::qor;
using qortest::LogCapture;
using qortest::TestLaunchPipeline;
using namespace std::chrono_literals;

namespace {

const char kLive[] =
    "videotestsrc is-live=true name=src ! video/x-raw,width=64,height=48,framerate=30/1 ! fakesink name=sink";

using qortest::waitUntil;

std::unique_ptr<TestLaunchPipeline> built(const std::string& description) {
  auto pipeline = std::make_unique<TestLaunchPipeline>(description);
  EXPECT_TRUE(pipeline->buildPipeline()) << description;
  return pipeline;
}

void postFrom(GstElement* pipeline, GstMessage* message) {
  gst_bus_post(gst::adopt(gst_element_get_bus(pipeline)).get(), message);
}

}  // namespace

// The loop's clock starts after `started`, so the k-th tick can never come
// before k seconds from it: ticks too early or too often fail that on any
// machine. The upper bounds allow a loaded machine a second of lateness; a
// loop that ticks every two seconds or more fails them.
TEST(BusLoop, TicksOncePerSecondNeverBeforeTheFirst) {
  auto pipeline = built(kLive);
  const gint64 started = g_get_monotonic_time();
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  ASSERT_TRUE(waitUntil([&] { return pipeline->tickCount() >= 2; }));
  auto ticks = pipeline->tickTimes();
  for (size_t k = 0; k < ticks.size(); ++k) EXPECT_GE(ticks[k] - started, gint64(k + 1) * 1000000) << "tick " << k;
  EXPECT_LT(ticks[0] - started, 2000000);
  EXPECT_GE(ticks[1] - ticks[0], 500000);
  EXPECT_LT(ticks[1] - ticks[0], 1500000);
  EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Running);
  pipeline->stopPipeline();
}

// A tick that overruns is followed by the missed ticks in quick succession:
// the deadline moves by one second per tick and is never reset. A reset
// deadline, or one that skips the missed seconds, puts a second between the
// ticks after the slow one.
TEST(BusLoop, SlowTickIsCaughtUpWithoutSkipping) {
  auto pipeline = built(kLive);
  pipeline->onTick = [n = 0]() mutable {
    if (n++ == 0) std::this_thread::sleep_for(2200ms);  // only the first is slow
  };
  const gint64 started = g_get_monotonic_time();
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  ASSERT_TRUE(waitUntil([&] { return pipeline->tickCount() >= 4; }));
  auto ticks = pipeline->tickTimes();
  pipeline->stopPipeline();
  EXPECT_GE(ticks[0] - started, 1000000);
  EXPECT_LT(ticks[0] - started, 2000000);
  EXPECT_GE(ticks[1] - ticks[0], 2200000);  // the slow tick held the loop
  EXPECT_LT(ticks[2] - ticks[1], 500000);   // the missed one at once
  // Four ticks for the four seconds that have passed: none skipped.
  EXPECT_LT(ticks[3] - ticks[0], 4000000);
}

// At once: the error is handled as it arrives, so the loop ends before any
// further tick (a loop that looked at the bus only at its ticks would tick
// first). A second beyond that, still none has come.
TEST(BusLoop, ErrorEndsTheLoopAtOnceWithoutTick) {
  LogCapture log;
  auto pipeline = built(kLive);
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  ASSERT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
  auto element = pipeline->getElementRef();
  auto src = gst::adopt(gst_bin_get_by_name(GST_BIN(element.get()), "src"));
  auto error = gst::adopt(g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "broken"));
  const size_t ticksBefore = pipeline->tickCount();
  gst_element_post_message(src.get(), gst_message_new_error(GST_OBJECT(src.get()), error.get(), "details"));
  EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
  EXPECT_EQ(pipeline->tickCount(), ticksBefore);
  EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Error);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(pipeline->tickCount(), ticksBefore);
  EXPECT_TRUE(log.contains("Fatal error received from elementsrcbroken"));
  EXPECT_TRUE(log.contains("Debugging information: details"));
  pipeline->stopPipeline();
  EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Error);  // an error outlives the stop
}

namespace {

// A progress message, which the loop logs and does nothing else with: seen
// in the log, it tells that every message posted before it was handled.
void postMarker(GstElement* pipeline, const char* text) {
  postFrom(pipeline, gst_message_new_progress(GST_OBJECT(pipeline), GST_PROGRESS_TYPE_START, "marker", text));
}

}  // namespace

TEST(BusLoop, OnlyThePipelinesOwnPausedToReadyEndsIt) {
  LogCapture log;
  auto pipeline = built(kLive);
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  ASSERT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
  auto owned = pipeline->getElementRef();
  GstElement* element = owned.get();
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(element), "sink"));

  postFrom(element, gst_message_new_state_changed(GST_OBJECT(sink.get()), GST_STATE_PAUSED, GST_STATE_READY,
                                                  GST_STATE_VOID_PENDING));
  postMarker(element, "after the sink's change");
  ASSERT_TRUE(log.waitFor("after the sink's change", 30000ms));
  EXPECT_TRUE(pipeline->isRunning());
  EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Running);

  postFrom(element,
           gst_message_new_state_changed(GST_OBJECT(element), GST_STATE_READY, GST_STATE_NULL, GST_STATE_VOID_PENDING));
  postMarker(element, "after READY to NULL");
  ASSERT_TRUE(log.waitFor("after READY to NULL", 30000ms));
  EXPECT_TRUE(pipeline->isRunning());
  EXPECT_EQ(pipeline->getStatus(), PipelineStatus::NotStarted);
  EXPECT_FALSE(log.contains("Pipeline terminated"));

  postFrom(element, gst_message_new_state_changed(GST_OBJECT(element), GST_STATE_PAUSED, GST_STATE_READY,
                                                  GST_STATE_VOID_PENDING));
  EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
  EXPECT_TRUE(log.waitFor("Pipeline terminated", 30000ms));
  EXPECT_TRUE(log.waitFor("Pipeline loop ended", 30000ms));
  pipeline->stopPipeline();
}

TEST(BusLoop, EndOfStreamEndsTheLoop) {
  LogCapture log;
  auto pipeline = built("videotestsrc num-buffers=5 ! fakesink");
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
  EXPECT_TRUE(log.contains("End-Of-Stream reached"));
  pipeline->stopPipeline();
}

TEST(Pipeline, LogLinesCarryAddressAndName) {
  LogCapture log;
  TestLaunchPipeline never("fakesrc ! fakesink");
  EXPECT_EQ(never.getName(), "null");
  EXPECT_TRUE(never.stopPipeline());
  std::ostringstream expected;
  expected << "[" << static_cast<const void*>(&never) << "][null] No available pipeline to stop";
  EXPECT_TRUE(log.contains(expected.str())) << log.lines().back();

  EXPECT_EQ(never.startPipeline(true), 1);  // nothing built
  EXPECT_TRUE(log.contains("] GStreamer Pipeline is not build"));

  ASSERT_TRUE(never.buildPipeline());
  EXPECT_EQ(never.getName().rfind("pipeline", 0), 0u);  // the element's own name
  never.setName("cam-1");
  EXPECT_EQ(never.getName(), "cam-1");

  // The destructor's line is a pipeline line too, not a bare one.
  std::ostringstream destroyed;
  {
    TestLaunchPipeline gone("fakesrc ! fakesink");
    ASSERT_TRUE(gone.buildPipeline());
    gone.setName("cam-2");
    destroyed << "[" << static_cast<const void*>(&gone) << "][cam-2] cPipeline::~cPipeline()";
  }
  EXPECT_EQ(log.count("cPipeline::~cPipeline()"), log.count(destroyed.str()));
  EXPECT_TRUE(log.contains(destroyed.str()));
}

TEST(Pipeline, StatusTexts) {
  TestLaunchPipeline pipeline("fakesrc ! fakesink");
  const std::pair<int, const char*> cases[] = {
      {0, "Not started"}, {1, "Running"}, {2, "Error"}, {7, "Unknown"}, {-1, "Unknown"}};
  for (auto& [value, text] : cases) {
    pipeline.forceStatus(value);
    EXPECT_EQ(pipeline.getStatusText(), text);
  }
}

// PLAYING refused with nothing on the bus is still a failed start.
TEST(Pipeline, SilentRefusalIsAFailedStart) {
  auto sync = built("qortestfailsrc silent=true ! fakesink");
  EXPECT_EQ(sync->startPipeline(true), 1);
  EXPECT_EQ(sync->errorCode, 1);
  EXPECT_FALSE(sync->isRunning());
  EXPECT_EQ(sync->getStatus(), PipelineStatus::Error);

  auto async = built("qortestfailsrc silent=true ! fakesink");
  EXPECT_EQ(async->startPipeline(false), 0);
  EXPECT_TRUE(waitUntil([&] { return !async->isRunning(); }));
  EXPECT_EQ(async->errorCode, 1);
  async->stopPipeline();
}

// For its scope nothing can be opened: the soft descriptor limit stands at
// the lowest free descriptor.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
    close(lowest);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &saved); }

 private:
  rlimit saved{};
};

// A pipeline made while no descriptor was left has a bus that cannot wait:
// every timed wait on it returns at once. Its start is refused, rather than
// left to a bus thread that would spin.
TEST(Pipeline, BusMadeWithoutADescriptorIsAFailedStart) {
  built(kLive);  // its plug-ins are loaded while files can still be opened
  for (bool synchronous : {true, false}) {
    std::unique_ptr<TestLaunchPipeline> pipeline;
    {
      NoDescriptorLeft none;
      pipeline = built(kLive);
    }
    EXPECT_EQ(pipeline->startPipeline(synchronous), 1) << synchronous;
    EXPECT_EQ(pipeline->errorCode, 1);
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(pipeline->getStatus(), PipelineStatus::Error);
  }
}

TEST(Pipeline, StopLeavesNotStartedAndCanStartAgain) {
  auto pipeline = built(kLive);
  for (bool synchronous : {true, false, true}) {
    ASSERT_EQ(pipeline->startPipeline(synchronous), 0);
    ASSERT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
    EXPECT_TRUE(pipeline->stopPipeline());
    EXPECT_FALSE(pipeline->isRunning());
    EXPECT_EQ(pipeline->getStatus(), PipelineStatus::NotStarted);
  }
}

TEST(Pipeline, StartingTwiceIsRefusedWhileRunning) {
  auto pipeline = built(kLive);
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  EXPECT_EQ(pipeline->startPipeline(false), 1);
  pipeline->stopPipeline();
}

// After end of stream the finished thread is still joinable: a new start
// must join it, not assign over it.
TEST(Pipeline, RestartAfterEndOfStreamJoinsTheOldThread) {
  auto pipeline = built("videotestsrc num-buffers=3 ! fakesink");
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(pipeline->startPipeline(false), 0);
    ASSERT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
    pipeline->setNull();
  }
  pipeline->stopPipeline();
}

// The NULL state of a replay ends the bus loop; the new PLAYING has a loop of
// its own, so ticks go on, the state is read and an end of stream is seen.
TEST(Pipeline, ReplayKeepsTheBusLoopGoing) {
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous start" : "asynchronous start");
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->startPipeline(synchronous), 0);
    ASSERT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
    ASSERT_TRUE(pipeline->replay());
    const size_t before = pipeline->tickCount();
    EXPECT_TRUE(waitUntil([&] { return pipeline->tickCount() >= before + 2; }));
    EXPECT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
    auto element = pipeline->getElementRef();
    postFrom(element.get(), gst_message_new_eos(GST_OBJECT(element.get())));
    EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
    pipeline->stopPipeline();
  }
}

TEST(Pipeline, ReplayAndRestart) {
  auto pipeline = built(kLive);
  ASSERT_EQ(pipeline->startPipeline(true), 0);
  EXPECT_TRUE(pipeline->replay());
  EXPECT_FALSE(pipeline->hasSourceEnded());
  // The answer is the start's own: a restart that runs again is a success.
  EXPECT_TRUE(pipeline->restartPipeline());
  EXPECT_TRUE(waitUntil([&] { return pipeline->getStatus() == PipelineStatus::Running; }));
  EXPECT_TRUE(pipeline->isRunning());
  pipeline->stopPipeline();
}

TEST(Pipeline, BareElementIsRunInAPipeline) {
  auto pipeline = built("videotestsrc is-live=true");
  EXPECT_TRUE(GST_IS_PIPELINE(pipeline->getElementRef().get()));
  // Unlinked source: it errors out, which must end the loop cleanly.
  EXPECT_EQ(pipeline->startPipeline(false), 0);
  EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
  pipeline->stopPipeline();
}

TEST(Pipeline, StopFromTheBusThreadDoesNotJoinItself) {
  auto pipeline = built(kLive);
  pipeline->onTick = [p = pipeline.get()] { p->stopPipeline(); };
  ASSERT_EQ(pipeline->startPipeline(false), 0);
  EXPECT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));
  pipeline->stopPipeline();
  EXPECT_EQ(pipeline->tickCount(), 1u);
}

// The stress cases below are meant for the sanitizer builds as much as for
// the plain one.
TEST(PipelineStress, DropTheLastOwnerWhileRunning) {
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    auto pipeline = built(kLive);
    pipeline->onTick = [] {};
    ASSERT_EQ(pipeline->startPipeline(i % 2 == 0), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
}

TEST(PipelineStress, DropTheLastOwnerDuringATick) {
  for (int i = 0; i < 3; ++i) {
    auto pipeline = built(kLive);
    std::atomic<bool> ticking{false};
    pipeline->tickDelayMs = 300;
    pipeline->onTick = [&] { ticking = true; };
    ASSERT_EQ(pipeline->startPipeline(false), 0);
    ASSERT_TRUE(waitUntil([&] { return ticking.load(); }));
    pipeline.reset();  // the derived members must outlive the running tick
  }
}

TEST(PipelineStress, RefusedAsynchronousStartThenStop) {
  for (int i = 0; i < 300; ++i) {
    auto pipeline = built("qortestfailsrc name=video-capture-element ! fakesink");
    ASSERT_EQ(pipeline->startPipeline(false), 0);
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 500));
    EXPECT_TRUE(pipeline->stopPipeline());
    EXPECT_FALSE(pipeline->isRunning());
  }
}

TEST(PipelineStress, StatusReadFromAnotherThreadWhileStopping) {
  for (int i = 0; i < 200; ++i) {
    auto pipeline = built(kLive);
    ASSERT_EQ(pipeline->startPipeline(i % 2 == 0), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        (void)pipeline->getStatus();
        (void)pipeline->getStatusText();
        (void)pipeline->getName();
        (void)pipeline->isRunning();
        (void)pipeline->getElementRef();
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(i * 13 % 2000));
    pipeline->stopPipeline();
    EXPECT_NE(pipeline->getStatus(), PipelineStatus::Running);
    done = true;
    reader.join();
  }
}

namespace {

// Sleeps in its destructor: declared before `samples`, it is destroyed after
// it, which holds the bus thread's next tick in the gap where a forgotten
// shutdown() lets it run on freed members.
struct Linger {
  ~Linger() { std::this_thread::sleep_for(1200ms); }
};

// A subclass whose destructor forgets shutdown(): the level below it
// (TestLaunchPipeline) stops the bus thread, but only after this class's
// members are gone, and each tick writes into one of them.
class ForgetfulPipeline : public TestLaunchPipeline {
 public:
  ForgetfulPipeline() : TestLaunchPipeline(kLive) {
    samples.reserve(64);
    onTick = [this] { samples.push_back(1); };
  }
  ~ForgetfulPipeline() override {}  // no shutdown()

  std::atomic<bool> ticked{false};

 private:
  bool tick() override {
    TestLaunchPipeline::tick();
    ticked = true;
    return true;
  }
  Linger linger;
  std::vector<int> samples;
};

}  // namespace

TEST(PipelineTeardown, ADestructorThatSkipsShutdownIsCaught) {
#if defined(NDEBUG) && !defined(QOR_SANITIZED_BUILD)
  GTEST_SKIP() << "the teardown check is on in debug and sanitizer builds";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Under AddressSanitizer the write after free is reported first; a debug
  // build without it ends in the base destructor's check.
  EXPECT_DEATH(
      {
        auto probe = std::make_unique<ForgetfulPipeline>();
        if (!probe->buildPipeline() || probe->startPipeline(false) != 0) std::exit(0);
        while (!probe->ticked) std::this_thread::sleep_for(10ms);
        probe.reset();
      },
      "must call shutdown\\(\\) first|heap-use-after-free");
}

// The same probe with the rule kept: the stop comes before any member goes.
TEST(PipelineTeardown, ShutdownFirstKeepsTheMembersAliveForTheLastTick) {
  struct Careful : ForgetfulPipeline {
    ~Careful() override { shutdown(); }
  };
  auto probe = std::make_unique<Careful>();
  ASSERT_TRUE(probe->buildPipeline());
  ASSERT_EQ(probe->startPipeline(false), 0);
  ASSERT_TRUE(waitUntil([&] { return probe->ticked.load(); }));
  probe.reset();
}
