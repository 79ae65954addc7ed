// Metrics of queues, identities, rate elements and sources, read from real
// elements of running pipelines.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <thread>

#include "MetricTestElements.h"
#include "metrics/cMetric.h"
#include "qortest/LogCapture.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wait.h"

using namespace korr::qor;
using namespace qortest;
using namespace std::chrono_literals;

namespace {

using qortest::waitUntil;

// The checks here are EXPECT, not ASSERT, because ASSERT can only be used in a function returning
// void. A pipeline that fails to build or start is therefore reported with its description but
// still returned, and the calling test runs on with it.
std::unique_ptr<TestLaunchPipeline> playing(const std::string& description) {
  auto pipeline = std::make_unique<TestLaunchPipeline>(description);
  EXPECT_TRUE(pipeline->buildPipeline()) << description;
  EXPECT_EQ(pipeline->startPipeline(true), 0) << description;
  return pipeline;
}

// Buffers leave the queue only once the test lets them go; events pass, so
// the caps still reach the element behind it.
class BufferGate {
 public:
  // The BLOCK flag makes GST_PAD_PROBE_OK mean "stay blocked" rather than "pass". The streaming
  // thread takes one buffer out of the queue before it stops at the pad, so that buffer is no
  // longer part of the queue's level. The pad getter hands over a reference, which is adopted
  // without adding another.
  explicit BufferGate(GstElement* element) : pad(gst::adopt(gst_element_get_static_pad(element, "src"))) {
    probe = gst_pad_add_probe(
        pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BLOCK),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  }
  ~BufferGate() { open(); }
  // Zeroing the id lets a test open the gate early and the destructor call this again without
  // removing the same probe twice.
  void open() {
    if (probe) gst_pad_remove_probe(pad.get(), probe);
    probe = 0;
  }

 private:
  gst::PadRef pad;
  gulong probe = 0;
};

// Reads the count from the element itself, so a test can wait for buffers without calling update()
// on its metric, which would close the interval being measured. Without a "num-buffers" field the
// result stays 0.
guint64 identityBuffers(GstElement* identity) {
  gst::StructureRef stats;
  g_object_get(identity, "stats", stats.out(), nullptr);
  guint64 buffers = 0;
  gst_structure_get_uint64(stats.get(), "num-buffers", &buffers);
  return buffers;
}

// Each push hands the buffer's reference to appsrc, so there is nothing to release here. The
// contents are left uninitialised, since the tests look at counts and sizes only.
void pushBuffers(GstElement* appsrc, int count, gsize bytes) {
  for (int i = 0; i < count; ++i)
    gst_app_src_push_buffer(GST_APP_SRC(appsrc), gst_buffer_new_allocate(nullptr, bytes, nullptr));
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding and the update interval

TEST(Metric, UnboundRefusesEveryUpdateAndSaysWhich) {
  LogCapture log;
  cMetricQueue queue;
  EXPECT_EQ(queue.getName(), "undefined");
  queue.setName("video-capture-queue-out");
  // Binding to null must leave the name alone, because the log message checked below has to carry
  // the one set just before.
  queue.setElement(nullptr);  // a lookup that found nothing
  EXPECT_FALSE(queue.isBound());
  EXPECT_FALSE(queue.update());
  // The second call shows that the refusal is logged each time and not just once, hence the count
  // of 2 below.
  EXPECT_FALSE(queue.update());
  EXPECT_EQ(log.count("Impossible to update the metric video-capture-queue-out. The metric not initialized!"), 2u);
  EXPECT_EQ(queue.getCurrentLevelBuffers(), 0u);
  EXPECT_EQ(queue.getMaxSizeBuffers(), 0u);
  EXPECT_FALSE(queue.isFull());
}

TEST(Metric, HoldsItsOwnReferenceAndTakesTheElementsName) {
  auto owned = gst::retain(gst_element_factory_make("queue", "audio-encoding-queue-out"));
  GstElement* element = owned.get();
  // Read after the test has taken its own reference, so the later checks compare against this
  // count and not against an assumed absolute number.
  const int before = GST_OBJECT_REFCOUNT_VALUE(element);
  {
    cMetricQueue queue;
    queue.setName("something else");
    // The element's name replaces the one set by hand when the binding takes place.
    queue.setElement(element);
    EXPECT_TRUE(queue.isBound());
    EXPECT_EQ(queue.getName(), "audio-encoding-queue-out");
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), before + 1);
    // Binding the same element again must end at before + 1; a metric that took the new reference
    // without dropping the old one would show before + 2.
    queue.setElement(element);  // rebinding drops the old reference
    EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), before + 1);
  }
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(element), before);
}

// A failed measurement keeps the previous time, so the next interval spans
// both calls.
TEST(Metric, FailedMeasurementKeepsTheIntervalOpen) {
  auto queue = gst::retain(gst_element_factory_make("queue", nullptr));
  cMetricIdentity identity;  // a queue offers no "stats"
  identity.setElement(queue.get());
  // Taken just after the metric was made and bound, so the real intervals are slightly longer than
  // the round numbers below; the 0.05 s tolerance absorbs that.
  const auto made = steadyClockNow();
  EXPECT_FALSE(identity.updateAt(made + 1s));
  EXPECT_NEAR(identity.getSecondsSinceLastUpdate(), 1.0, 0.05);
  // If the failed call at +1 s had stored its time, the interval here would read 1.0; it reads 2.0
  // because it still starts where the first one did.
  EXPECT_FALSE(identity.updateAt(made + 2s));
  EXPECT_NEAR(identity.getSecondsSinceLastUpdate(), 2.0, 0.05);
  EXPECT_NEAR(identity.getSecondsSinceStart(), 2.0, 0.05);
  EXPECT_NEAR(identity.getElapsedSinceStart().count(), 2.0, 0.05);
}

// Every metric bound to an element that lacks what it reads (a fakesink has
// a "stats" structure, of another shape): no framework warning, values as
// they were.
TEST(Metric, ElementWithoutThePropertiesIsReadWithoutWarnings) {
  auto sink = gst::retain(gst_element_factory_make("fakesink", nullptr));
  GlibWarningCounter warnings;
  struct Case {
    std::unique_ptr<cMetric> metric;
    // The result expected from update(). The identity and the three streaming metrics refuse,
    // while the others succeed even though the sink lacks the properties they read.
    bool answers;
  };
  // The order matters: the casts after the loop pick entries 0, 5 and 7 by position and are
  // unchecked, so a case inserted before them needs those indexes changed.
  Case cases[] = {
      {std::make_unique<cMetricQueue>(), true},          {std::make_unique<cMetricIdentity>(), false},
      {std::make_unique<cMetricVideoRate>(), true},      {std::make_unique<cMetricAudioRate>(), true},
      {std::make_unique<cMetricVideoSrc>(), true},       {std::make_unique<cMetricVideoDeviceSrc>(), true},
      {std::make_unique<cMetricAppSrc>(), true},         {std::make_unique<cMetricStreamingRtmp>(), false},
      {std::make_unique<cMetricStreamingRtsp>(), false}, {std::make_unique<cMetricStreamingSrt>(), false},
  };
  for (auto& c : cases) {
    c.metric->setElement(sink.get());
    // typeid on the dereferenced pointer gives the concrete class, so a failure names the metric
    // it belongs to.
    EXPECT_EQ(c.metric->update(), c.answers) << typeid(*c.metric).name();
  }
  auto& queue = static_cast<cMetricQueue&>(*cases[0].metric);
  EXPECT_EQ(queue.maxSizeBuffers, 0);
  EXPECT_EQ(queue.outputWidth, 0);
  EXPECT_EQ(static_cast<cMetricVideoDeviceSrc&>(*cases[5].metric).getFramerate(), 0.0f);
  // The unmeasured bitrate is -1, not 0, so it can be told from a stream that sends nothing.
  EXPECT_EQ(static_cast<cMetricStreamingRtmp&>(*cases[7].metric).getBitrateKbps(), -1);
  EXPECT_EQ(warnings.count(), 0);
}

// ---------------------------------------------------------------------------
// Queues

// A queue held full shows its levels, its limits and the size behind it;
// once drained its buffer level is 0 but its last level time stays.
TEST(QueueMetric, LevelsLimitsAndTheLastLevelTime) {
  // Eight buffers are enough to keep the queue full: five wait in it, one is held at the gate and
  // two remain at the source. The byte limit is switched off and the 2 s time limit is far above
  // five frames, so the buffer limit is the one reached.
  auto pipeline = std::make_unique<TestLaunchPipeline>(
      "videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=30/1 ! "
      "queue name=q max-size-buffers=5 max-size-bytes=0 max-size-time=2000000000 ! fakesink sync=false");
  ASSERT_TRUE(pipeline->buildPipeline());
  auto element = elementOf(*pipeline, "q");
  // The gate has to be in place before the start, or the first buffers could run through to the
  // sink and the queue might never fill.
  auto gate = std::make_unique<BufferGate>(element.get());
  ASSERT_EQ(pipeline->startPipeline(true), 0);

  cMetricQueue queue;
  queue.setElement(element.get());
  ASSERT_TRUE(waitUntil([&] { return queue.update() && queue.getCurrentLevelBuffers() == 5; }));
  EXPECT_EQ(queue.getMaxSizeBuffers(), 5u);
  EXPECT_EQ(queue.maxSizeBuffers, 5);
  EXPECT_EQ(queue.maxSizeTimeMs, 2000u);
  // Five frames of 1/30 s wait, the one held at the gate not counted.
  EXPECT_GE(queue.currentLevelTimeMs, 133u);
  EXPECT_LE(queue.currentLevelTimeMs, 167u);
  EXPECT_EQ(queue.outputWidth, 64);
  EXPECT_EQ(queue.outputHeight, 48);
  EXPECT_TRUE(queue.isFull());
  // Kept in a copy because the update after draining writes to the same metric.
  const uint64_t heldMs = queue.currentLevelTimeMs;

  gate->open();
  ASSERT_TRUE(waitUntil([&] { return !pipeline->isRunning(); }));  // all through, end of stream
  ASSERT_TRUE(queue.update());
  EXPECT_EQ(queue.getCurrentLevelBuffers(), 0u);
  EXPECT_EQ(queue.currentLevelTimeMs, heldMs);
  EXPECT_FALSE(queue.isFull());
  pipeline->stopPipeline();
}

// A maximum of 0 buffers means no limit: however much the queue holds, it is
// never full.
TEST(QueueMetric, WithoutABufferLimitNeverFull) {
  // The 100 ms time limit is about three frames at 30 per second, so the wait for three buffers
  // brings the queue close to its time limit. isFull() must still be false there, since it goes by
  // the buffer maximum alone.
  auto pipeline = std::make_unique<TestLaunchPipeline>(
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
      "queue name=q max-size-buffers=0 max-size-bytes=0 max-size-time=100000000 ! fakesink");
  ASSERT_TRUE(pipeline->buildPipeline());
  auto element = elementOf(*pipeline, "q");
  BufferGate gate(element.get());
  ASSERT_EQ(pipeline->startPipeline(true), 0);
  cMetricQueue queue;
  queue.setElement(element.get());
  ASSERT_TRUE(waitUntil([&] { return queue.update() && queue.getCurrentLevelBuffers() >= 3; }));
  EXPECT_EQ(queue.getMaxSizeBuffers(), 0u);
  EXPECT_FALSE(queue.isFull());
  gate.open();
  pipeline->stopPipeline();
}

// ---------------------------------------------------------------------------
// Identity

TEST(IdentityMetric, RatesOverTheIntervalAveragesOverTheLifetime) {
  auto pipeline = playing("appsrc name=src ! identity name=id ! fakesink");
  auto src = elementOf(*pipeline, "src");
  auto id = elementOf(*pipeline, "id");
  cMetricIdentity identity;
  identity.setElement(id.get());
  // All updates in this test use times counted from t0 instead of the real clock, so the intervals
  // are exactly 1 s, 0.5 s and 1 s and the rates can be compared as exact doubles.
  const auto t0 = steadyClockNow();

  // Nothing through yet: no rate at all.
  ASSERT_TRUE(identity.updateAt(t0));
  EXPECT_EQ(identity.numBuffers, 0u);
  EXPECT_EQ(identity.getBufferRate(), 0.0);
  EXPECT_EQ(identity.getByteRate(), 0.0);
  EXPECT_EQ(identity.averageBufferRate, 0.0);

  pushBuffers(src.get(), 30, 100);
  // The counts must be complete before the update, and waiting on the element leaves the metric's
  // interval open from t0 to t0 + 1 s: 30 buffers and 3000 bytes in one second.
  ASSERT_TRUE(waitUntil([&] { return identityBuffers(id.get()) == 30; }));
  ASSERT_TRUE(identity.updateAt(t0 + 1s));
  EXPECT_DOUBLE_EQ(identity.getBufferRate(), 30.0);
  EXPECT_DOUBLE_EQ(identity.getByteRate(), 3000.0);
  EXPECT_EQ(identity.numBuffers, 30u);
  EXPECT_EQ(identity.numBytes, 3000u);

  pushBuffers(src.get(), 15, 200);
  ASSERT_TRUE(waitUntil([&] { return identityBuffers(id.get()) == 45; }));
  // Half a second with 15 buffers of 200 bytes gives 15 / 0.5 = 30 buffers and 3000 / 0.5 = 6000
  // bytes per second. Dividing the totals of 45 and 6000 instead would give other buffer rates.
  ASSERT_TRUE(identity.updateAt(t0 + 1500ms));
  EXPECT_DOUBLE_EQ(identity.getBufferRate(), 30.0);
  EXPECT_DOUBLE_EQ(identity.getByteRate(), 6000.0);
  // The lifetime began slightly before t0, so the divisor is a little over 1.5 s and is taken from
  // the metric rather than written as a number.
  EXPECT_NEAR(identity.averageBufferRate, 45 / identity.getSecondsSinceStart(), 1e-9);
  EXPECT_NEAR(identity.averageByteRate, 6000 / identity.getSecondsSinceStart(), 1e-9);

  // No new buffer: the rate of the last interval is 0.
  ASSERT_TRUE(identity.updateAt(t0 + 2500ms));
  EXPECT_EQ(identity.getBufferRate(), 0.0);
  pipeline->stopPipeline();
}

// ---------------------------------------------------------------------------
// Rate elements

TEST(RateMetrics, VideoRateRatesFromTheSecondReading) {
  auto pipeline = playing(
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! videorate name=vr ! "
      "video/x-raw,framerate=60/1 ! fakesink");
  auto vr = elementOf(*pipeline, "vr");
  cMetricVideoRate video;
  video.setElement(vr.get());

  // The wait may poll several times before a frame arrives. Readings with a count of 0 must not
  // serve as a baseline, as the rates are still expected to be 0 on the reading that ends the
  // wait.
  ASSERT_TRUE(waitUntil([&] { return video.update() && video.in > 0; }));
  EXPECT_EQ(video.inRate, 0.0);  // the first reading only sets the counts
  EXPECT_EQ(video.outRate, 0.0);
  const uint64_t in1 = video.in, out1 = video.out;
  // A few more frames through, read from the element itself so that the
  // metric's second reading is the one after them.
  const auto counted = [&](const char* name) {
    // g_object_get writes through an untyped pointer, so the variable must have the exact 64-bit
    // type of the property.
    guint64 value = 0;
    g_object_get(vr.get(), name, &value, nullptr);
    return value;
  };
  ASSERT_TRUE(waitUntil([&] { return counted("in") >= in1 + 3 && counted("duplicate") > 0; }));
  ASSERT_TRUE(video.update());
  EXPECT_GT(video.in, in1);
  // The interval here is real time and unknown beforehand, so the expected rate is worked out from
  // the metric's own counts and the interval it reports for this same update.
  EXPECT_DOUBLE_EQ(video.inRate, (video.in - in1) / video.getSecondsSinceLastUpdate());
  EXPECT_DOUBLE_EQ(video.outRate, (video.out - out1) / video.getSecondsSinceLastUpdate());
  EXPECT_GT(video.duplicate, 0u);  // 30 in, 60 out
  EXPECT_GE(video.out, video.in);

  pipeline->stopPipeline();
}

// Audio counts are in samples: ten buffers of 480 samples each.
TEST(RateMetrics, AudioRateCountsSamples) {
  auto pipeline = playing("audiotestsrc num-buffers=10 samplesperbuffer=480 ! audiorate name=ar ! fakesink sync=false");
  auto ar = elementOf(*pipeline, "ar");
  cMetricAudioRate audio;
  audio.setElement(ar.get());
  // An exact match can be waited for because the source stops after ten buffers, so the count ends
  // at 4800 and stays there.
  ASSERT_TRUE(waitUntil([&] { return audio.update() && audio.in == 4800; }));
  EXPECT_EQ(audio.out, 4800u);
  EXPECT_EQ(audio.getDrop(), 0u);
  pipeline->stopPipeline();
}

// ---------------------------------------------------------------------------
// Sources

struct SourceCase {
  const char* name;
  const char* description;  // the source is named "src"
  // Chooses the metric class, not the element: DeviceWithoutFps sets it for a plain videotestsrc.
  bool device;
  float framerate;
  // The size and the frame rate fraction expected from the caps; fpsN is 0 where they carry no
  // fixed rate, even if framerate above is not.
  uint64_t width, height, fpsN, fpsD;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of SourceCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceMetric : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceMetric, FrameRateAndSizeFromTheCapsTheDeviceRateOtherwise) {
  // Must come before the pipeline is built, since some descriptions name qortestfpssrc. It runs
  // again for each case.
  registerMetricTestElements();
  const SourceCase& c = GetParam();
  auto pipeline = std::make_unique<TestLaunchPipeline>(std::string(c.description) + " ! fakesink");
  ASSERT_TRUE(pipeline->buildPipeline());
  auto src = elementOf(*pipeline, "src");
  std::unique_ptr<cMetricVideoSrc> metric =
      c.device ? std::make_unique<cMetricVideoDeviceSrc>() : std::make_unique<cMetricVideoSrc>();
  metric->setElement(src.get());
  // Counting starts before the first reading, so a lookup of a missing "fps" property would show
  // up here as a warning.
  GlibWarningCounter warnings;

  // No caps before it plays; the measurement still succeeds.
  ASSERT_TRUE(metric->update());
  EXPECT_EQ(metric->width, 0u);
  EXPECT_EQ(metric->fpsNumerator, 0u);

  ASSERT_EQ(pipeline->startPipeline(true), 0);
  // A width other than 0 shows that the caps have been agreed, and the checks below all read the
  // values of that same update.
  ASSERT_TRUE(waitUntil([&] { return metric->update() && metric->width != 0; }));
  EXPECT_FLOAT_EQ(metric->getFramerate(), c.framerate);
  EXPECT_EQ(metric->width, c.width);
  EXPECT_EQ(metric->height, c.height);
  EXPECT_EQ(metric->fpsNumerator, c.fpsN);
  EXPECT_EQ(metric->fpsDenominator, c.fpsD);
  EXPECT_EQ(warnings.count(), 0);
  pipeline->stopPipeline();
}

// The cases cover the choice of rate. Caps with a rate win, so 30/1 beats a device rate of 25, and
// 30000/1001 gives 29.97003. With 0/1 in the caps the device's 25 is used. The last argument turns
// the names into test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceMetric,
    ::testing::Values(
        SourceCase{"TestPattern",
                   "videotestsrc is-live=true name=src ! video/x-raw,width=320,height=240,framerate=30/1", false, 30.0f,
                   320, 240, 30, 1},
        SourceCase{"NtscRate",
                   "videotestsrc is-live=true name=src ! video/x-raw,width=64,height=48,framerate=30000/1001", false,
                   29.97003f, 64, 48, 30000, 1001},
        SourceCase{"DeviceCapsWin",
                   "qortestfpssrc fps=25 is-live=true name=src ! video/x-raw,width=64,height=48,framerate=30/1", true,
                   30.0f, 64, 48, 30, 1},
        SourceCase{"DeviceRateWithoutCapsRate",
                   "qortestfpssrc fps=25 is-live=true name=src ! video/x-raw,width=64,height=48,framerate=0/1", true,
                   25.0f, 64, 48, 0, 1},
        // A source bound as a device but without the "fps" property.
        SourceCase{"DeviceWithoutFps",
                   "videotestsrc is-live=true name=src ! video/x-raw,width=64,height=48,framerate=15/1", true, 15.0f,
                   64, 48, 15, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppSrcMetric, QueuedBuffersAndBytes) {
  auto pipeline = std::make_unique<TestLaunchPipeline>("appsrc name=src ! fakesink");
  ASSERT_TRUE(pipeline->buildPipeline());  // not started: what is pushed stays queued
  auto src = elementOf(*pipeline, "src");
  cMetricAppSrc metric;
  metric.setElement(src.get());
  ASSERT_TRUE(metric.update());
  EXPECT_EQ(metric.currentLevelBuffers, 0u);
  pushBuffers(src.get(), 3, 1000);
  // The levels are read afresh, not added up: three buffers of 1000 bytes give 3 and 3000.
  ASSERT_TRUE(metric.update());
  EXPECT_EQ(metric.currentLevelBuffers, 3u);
  EXPECT_EQ(metric.currentLevelBytes, 3000u);
}
