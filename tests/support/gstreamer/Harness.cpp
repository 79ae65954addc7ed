#include "qortest/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "qortest/BusTexts.h"

namespace qortest {

namespace {

// How often a wait for the element looks at both the clock and the buffers.
constexpr std::chrono::milliseconds kPoll{10};
// Buffers not yet pulled past which the element's thread is held.
constexpr size_t kMostWaiting = 256;

gst::ElementRef parseElement(const std::string& description) {
  gst::ErrorRef error;
  gst::ElementRef element = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  EXPECT_EQ(error, nullptr) << description << ": " << (error ? error->message : "");
  return element;
}

GstHarness* harnessOf(const std::string& description, const char* sinkPad, const char* srcPad) {
  gst::ElementRef element = parseElement(description);
  if (!element) return gst_harness_new_empty();
  // The harness takes a reference of its own.
  return gst_harness_new_with_element(element.get(), sinkPad, srcPad);
}

}  // namespace

Harness::Harness(GstHarness* made)
    : harness(made), testClock(gst::adopt(GST_CLOCK(gst_harness_get_testclock(harness)))) {
  if (harness->element) {
    bus = gst::adopt(gst_bus_new());
    gst_element_set_bus(harness->element, bus.get());
  }
  // A list reaches the harness's queue buffer by buffer, so each of its
  // buffers has its caps too.
  if (harness->sinkpad)
    gst_pad_add_probe(harness->sinkpad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      recordCaps, arrivals.get(), nullptr);
}

GstPadProbeReturn Harness::recordCaps(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* arrivals = static_cast<Arrivals*>(data);
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  const guint count = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) && list ? gst_buffer_list_length(list) : 1;
  std::unique_lock guard(arrivals->lock);
  arrivals->pulled.wait(guard, [&] { return arrivals->closing || arrivals->caps.size() < kMostWaiting; });
  for (guint i = 0; i < count; ++i) arrivals->caps.push_back(gst::adopt(gst_pad_get_current_caps(pad)));
  return GST_PAD_PROBE_OK;
}

Harness::Harness(const std::string& source) : Harness(harnessOf(source, nullptr, "src")) {}

Harness Harness::filter(const std::string& element) { return Harness(harnessOf(element, "sink", "src")); }

Harness::~Harness() {
  if (arrivals) {
    std::lock_guard guard(arrivals->lock);
    arrivals->closing = true;
    arrivals->pulled.notify_all();
  }
  // Messages on the bus hold the element: dropped, so that it goes with
  // the harness.
  if (bus) gst_bus_set_flushing(bus.get(), TRUE);
  if (harness) gst_harness_teardown(harness);
}

GstClockTime Harness::now() const { return gst_clock_get_time(GST_CLOCK(clock())); }

bool Harness::play() {
  if (!harness->element) return false;
  const bool started = gst_element_set_state(harness->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  drainBus();
  return started;
}

bool Harness::waitForClockWait(std::chrono::milliseconds ceiling) {
  return gst_test_clock_timed_wait_for_multiple_pending_ids(clock(), 1, guint(ceiling.count()), nullptr);
}

GstClockTime Harness::pendingWaitTime() const {
  GstClockID id = nullptr;
  if (!gst_test_clock_peek_next_pending_id(clock(), &id)) return GST_CLOCK_TIME_NONE;
  const GstClockTime time = gst_clock_id_get_time(id);
  gst_clock_id_unref(id);
  return time;
}

Pulled Harness::tryPull() {
  Pulled pulled;
  pulled.buffer = gst::adopt(gst_harness_try_pull(harness));
  if (pulled.buffer) {
    std::lock_guard guard(arrivals->lock);
    if (!arrivals->caps.empty()) {
      pulled.caps = std::move(arrivals->caps.front());
      arrivals->caps.pop_front();
    }
    arrivals->pulled.notify_all();
  }
  return pulled;
}

Pulled Harness::pull(std::chrono::milliseconds ceiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  for (;;) {
    if (Pulled pulled = tryPull()) return pulled;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    if (!waitForClockWait(std::min(left, kPoll))) continue;
    // The streaming thread waits now, so whatever it pushed before is here.
    if (Pulled pulled = tryPull()) return pulled;
    gst_test_clock_crank(clock());
  }
}

guint Harness::pushed() const { return gst_harness_buffers_received(harness); }

void Harness::drainBus() {
  std::vector<std::string> warnings;  // no test asks for them
  if (bus) takeBusTexts(bus.get(), errorTexts, warnings);
}

std::vector<std::string> Harness::errors() {
  drainBus();
  return errorTexts;
}

}  // namespace qortest
