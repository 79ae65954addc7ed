#pragma once

// One element alone in a GstHarness, on the harness's test clock, which only
// the test moves: every clock wait of the element's streaming thread stays
// pending until the test releases it, so what the element pushes, and with
// what times, does not depend on how fast the machine runs the test. Each
// wait for the element has a generous ceiling, and an element that pushes
// on without waiting is held once a few hundred buffers wait to be pulled, so
// that a fault fails the test instead of hanging it or filling the memory.

#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qor/GstRef.h"

namespace qortest {

namespace gst = korr::qor::gst;

// A buffer the element pushed, with the caps in force when it pushed it.
struct Pulled {
  gst::BufferRef buffer;
  gst::CapsRef caps;
  explicit operator bool() const { return bool(buffer); }
  GstBuffer* get() const { return buffer.get(); }
};

class Harness {
 public:
  // A source element, in launch syntax with its properties
  // ("videotestsrc is-live=true"); the harness takes its "src" pad.
  explicit Harness(const std::string& source);
  // An element with a "sink" and a "src" pad.
  static Harness filter(const std::string& element);
  ~Harness();
  // Made in place only: the pad probe holds the arrivals' address.
  Harness(Harness&&) = delete;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  Harness& operator=(Harness&&) = delete;

  GstHarness* get() const { return harness; }
  GstElement* element() const { return harness->element; }
  GstTestClock* clock() const { return GST_TEST_CLOCK(testClock.get()); }
  // The test clock's time, which is the element's running time.
  GstClockTime now() const;

  // Sets the element playing; false when the state change failed.
  bool play();
  // Waits for the element to wait on the clock; false when it did not
  // within the ceiling.
  bool waitForClockWait(std::chrono::milliseconds ceiling = kCeiling);
  // The time the element's pending clock wait is for, after waitForClockWait.
  GstClockTime pendingWaitTime() const;
  // The next buffer the element pushes, releasing its clock waits one by
  // one until it comes; empty when none came.
  Pulled pull(std::chrono::milliseconds ceiling = kCeiling);
  // The next buffer the element has already pushed, if any.
  Pulled tryPull();
  // How many buffers the element has pushed so far.
  guint pushed() const;
  // The texts of the element's error messages so far.
  std::vector<std::string> errors();

  static constexpr std::chrono::milliseconds kCeiling{30000};

 private:
  explicit Harness(GstHarness* harness);
  void drainBus();
  // The caps of each buffer that reached the harness, in order.
  struct Arrivals {
    std::mutex lock;
    std::condition_variable pulled;
    std::deque<gst::CapsRef> caps;
    bool closing = false;
  };
  static GstPadProbeReturn recordCaps(GstPad* pad, GstPadProbeInfo* info, gpointer arrivals);
  GstHarness* harness = nullptr;
  gst::ClockRef testClock;
  gst::BusRef bus;
  std::unique_ptr<Arrivals> arrivals = std::make_unique<Arrivals>();
  std::vector<std::string> errorTexts;
};

}  // namespace qortest
