/*
 * Builds scripted NDI senders and runs the elements against them, either in a real pipeline read
 * through an appsink or alone on a test clock. A test sets its script first, then creates a
 * pipeline or harness and starts it, because the start already looks for the sender. In a harness
 * the runtime and the element share one clock, so teardown has to end the runtime's waits before
 * it stops the element. The fixture compares the runtime's counters around each test to find
 * frames, receivers or users left behind.
 */
#include "NdiTestSupport.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include "qortest/BusTexts.h"
#include "qortest/Wait.h"
#include "zemndiaudiosrc.h"
#include "zemndivideosrc.h"

namespace nditest {

void registerElements() {
  // The elements load the runtime from this folder: the one the test links
  // (once, so that a test may take the variable away afterwards).
  static const bool folderSet = g_setenv("NDI_RUNTIME_DIR_V6", QOR_NDI_RUNTIME_DIR, FALSE);
  (void)folderSet;
  // A failed assertion returns from this function only; the constructors that call it carry on.
  ASSERT_TRUE(zem_ndi_video_src_register_static());
  ASSERT_TRUE(zem_ndi_audio_src_register_static());
}

ndi::Sender sender(const std::string& name, bool paced) {
  ndi::Sender s;
  s.name = name;
  s.url = "192.0.2.1:5961";
  s.paced = paced;
  return s;
}

ndi::MediaStep video(const std::string& fourCC, int width, int height, int rateN, int rateD, int64_t frames) {
  ndi::MediaStep step;
  step.fourCC = fourCC;
  step.width = width;
  step.height = height;
  step.rateN = rateN;
  step.rateD = rateD;
  step.frames = frames;
  return step;
}

ndi::MediaStep audio(int sampleRate, int channels, int samples, int64_t frames) {
  ndi::MediaStep step;
  step.sampleRate = sampleRate;
  step.channels = channels;
  step.samples = samples;
  step.frames = frames;
  return step;
}

ndi::MediaStep gap(int ms) {
  ndi::MediaStep step;
  step.gapMs = ms;
  return step;
}

void senders(std::vector<ndi::Sender> list) {
  ndi::Script script;
  script.senders = std::move(list);
  ndi::setScript(script);
}

AppSinkPipeline::AppSinkPipeline(const std::string& description) {
  registerElements();
  gst::ErrorRef error;
  // The parsed pipeline arrives with a floating reference, hence retain; the lookups below return
  // a reference of their own, hence adopt.
  pipeline = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  EXPECT_TRUE(pipeline) << description << ": " << (error ? error->message : "");
  // Source and sink stay null here, so play() returns false and pull() an empty sample.
  if (!pipeline) return;
  source = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
}

AppSinkPipeline::~AppSinkPipeline() { stop(); }

void AppSinkPipeline::stop() {
  if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

bool AppSinkPipeline::play(std::chrono::milliseconds timeout) {
  if (!pipeline) return false;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    drainBus();
    return false;
  }
  GstState state = GST_STATE_NULL;
  // A time-out is not a failure result, so the state reached is checked as well: a pipeline still
  // in PAUSED after 15000 ms gives false.
  const GstStateChangeReturn result =
      gst_element_get_state(pipeline.get(), &state, nullptr, GstClockTime(timeout.count()) * GST_MSECOND);
  drainBus();
  return result != GST_STATE_CHANGE_FAILURE && state == GST_STATE_PLAYING;
}

gst::SampleRef AppSinkPipeline::pull(std::chrono::milliseconds timeout) {
  if (!sink) return nullptr;
  return gst::adopt(
      gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), GstClockTime(timeout.count()) * GST_MSECOND));
}

// Going to NULL flushes a pipeline's bus, so texts not taken before stop() are lost. One drain
// fills both lists, so asking for errors first keeps the warnings.
void AppSinkPipeline::drainBus() {
  if (!pipeline) return;
  gst::BusRef bus = gst::adopt(gst_element_get_bus(pipeline.get()));
  qortest::takeBusTexts(bus.get(), errorTexts, warningTexts);
}

std::vector<std::string> AppSinkPipeline::errors() {
  drainBus();
  return errorTexts;
}

std::vector<std::string> AppSinkPipeline::warnings() {
  drainBus();
  return warningTexts;
}

TestClockTime::TestClockTime(GstTestClock* testClock) : clock(gst::retain(GST_CLOCK(testClock))) {}

std::chrono::nanoseconds TestClockTime::now() { return std::chrono::nanoseconds(gst_clock_get_time(clock.get())); }

void TestClockTime::waitUntil(std::chrono::nanoseconds deadline) {
  std::unique_lock guard(lock);
  if (released) {
    const GstClockTime until = GstClockTime(deadline.count());
    // A test clock must not go backwards: at 600 ms, a deadline of 640 ms moves it and one of 500
    // ms leaves it.
    if (until > gst_clock_get_time(clock.get())) gst_test_clock_set_time(GST_TEST_CLOCK(clock.get()), until);
    return;
  }
  GstClockID id = gst_clock_new_single_shot_id(clock.get(), GstClockTime(deadline.count()));
  waiting = id;
  // The wait runs unlocked, or release() could not get in to end it. An id unscheduled before the
  // wait begins still makes it return at once.
  guard.unlock();
  gst_clock_id_wait(id, nullptr);
  guard.lock();
  // Cleared under the lock before the unref, so release() cannot unschedule a freed id.
  waiting = nullptr;
  gst_clock_id_unref(id);
}

void TestClockTime::release() {
  std::lock_guard guard(lock);
  // Set under the lock that guards the id: a wait either sees the flag or has its id here to be
  // unscheduled.
  released = true;
  if (waiting) gst_clock_id_unschedule(waiting);
}

NdiHarness::NdiHarness(const std::string& element) {
  registerElements();
  harness.emplace(element);
  time = std::make_shared<TestClockTime>(harness->clock());
  ndi::setClock(time);
}

NdiHarness::~NdiHarness() {
  // The order matters: stopping the element joins its streaming thread, which may be blocked in a
  // runtime wait that only release() ends. The runtime gives up this clock once the element is
  // gone.
  time->release();
  harness.reset();
  ndi::setClock(nullptr);
}

bool contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.mode << " for " << c.sender; }

// With auto the name decides: "HOST (Mevo)" settles on timecode, "HOST (Late)" on received time.
std::vector<LateCase> lateFirstFrameCases(bool audio) {
  return {{audio ? "receive-time" : "received-time", "HOST (Late)", ZEM_NDI_TIMESTAMP_RECEIVED_TIME},
          {"timecode", "HOST (Late)", ZEM_NDI_TIMESTAMP_TIMECODE},
          {"timestamp", "HOST (Late)", ZEM_NDI_TIMESTAMP_TIMESTAMP},
          {"auto", "HOST (NDI HX Camera)", ZEM_NDI_TIMESTAMP_TIMESTAMP},
          {"auto", "HOST (Mevo)", ZEM_NDI_TIMESTAMP_TIMECODE},
          {"auto", "HOST (Late)", ZEM_NDI_TIMESTAMP_RECEIVED_TIME}};
}

void NdiElementTest::SetUp() {
  // Both counters span the whole process, so TearDown compares with these values, not with zero.
  usersBefore = korr::qor::platform::ndiRuntimeUsers();
  reclaimedBefore = ndi::reclaimedFrames();
}

void NdiElementTest::TearDown() {
  EXPECT_TRUE(qortest::waitUntil([] { return ndi::outstandingFrames() == 0; }));
  EXPECT_TRUE(qortest::waitUntil([] { return ndi::liveReceivers() == 0; }));
  // Read after the receivers are gone, since destroying one is what can raise this count.
  EXPECT_EQ(ndi::reclaimedFrames(), reclaimedBefore) << "frames still held when their receiver was destroyed";
  EXPECT_TRUE(qortest::waitUntil([this] { return korr::qor::platform::ndiRuntimeUsers() == usersBefore; }));
  ndi::setScript({});
}

}  // namespace nditest
