// The stand-in capture elements alone in a harness on a test clock: when
// each buffer goes, with which time, and what a screen or a device does when
// its thread is held up, judged on a clock only the test moves.
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QorCaptureElements.h"
#include "qortest/Harness.h"

namespace {

namespace gst = korr::qor::gst;
namespace standin = korr::qor::platform::standin;
using qortest::Harness;

// The running time the tests start the clock at: the buffers' times count
// from the moment the capture began, not from zero.
constexpr GstClockTime kStart = GST_SECOND;

class CaptureElements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv(standin::kMonitorsVariable, "1920x1080,1280x720", 1);
    korr::qor::platform::registerCaptureElements();
  }
};

struct Kind {
  const char* element;
  bool screen;
  const char* caps;  // what the capture delivers when nothing asks
  int rateN, rateD;  // buffers a second
  gsize size;        // bytes of a buffer
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.element; }

const Kind kKinds[] = {
    {"d3d11screencapturesrc monitor-index=1", true, "video/x-raw, format=BGRA, width=1280, height=720", 30, 1,
     1280 * 720 * 4},
    {"gdiscreencapsrc monitor=-1", true, "video/x-raw, format=BGR, width=1920, height=1080", 30, 1,
     GST_ROUND_UP_4(1920 * 3) * 1080},
    {"ksvideosrc", false, "video/x-raw, format=YUY2, width=1280, height=720", 30, 1, 1280 * 720 * 2},
    {"wasapisrc", false, "audio/x-raw, format=F32LE, rate=48000, channels=2", 100, 1, 480 * 8},
    {"wasapi2src loopback=true", false, "audio/x-raw, format=F32LE, rate=48000, channels=2", 100, 1, 480 * 8},
};

// The running time of buffer n of a capture that began at kStart.
GstClockTime slot(const Kind& kind, guint64 n) {
  return kStart + gst_util_uint64_scale(n, GST_SECOND * guint64(kind.rateD), guint64(kind.rateN));
}

void startAt(Harness& h, GstClockTime time) {
  gst_test_clock_set_time(h.clock(), time);
  ASSERT_TRUE(h.play());
}

// Each buffer waits for its moment of the capture's rate and goes no
// sooner, stamped with that moment's running time and lasting to the next.
TEST_F(CaptureElements, EachBufferGoesAtItsTimeAndNoSooner) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(testing::PrintToString(kind));
    Harness h(kind.element);
    startAt(h, kStart);
    for (guint64 n = 0; n < 6; ++n) {
      SCOPED_TRACE(n);
      if (n > 0) {
        // The element waits for this buffer's moment, with the one before
        // it pushed and this one not.
        ASSERT_TRUE(h.waitForClockWait());
        EXPECT_EQ(h.pendingWaitTime(), slot(kind, n));
        EXPECT_EQ(h.pushed(), n);
        EXPECT_FALSE(h.tryPull());
      }
      qortest::Pulled pulled = h.pull();
      ASSERT_TRUE(pulled);
      EXPECT_EQ(GST_BUFFER_PTS(pulled.get()), slot(kind, n));
      EXPECT_EQ(GST_BUFFER_DURATION(pulled.get()), slot(kind, n + 1) - slot(kind, n));
      EXPECT_EQ(GST_BUFFER_OFFSET(pulled.get()), n);
      EXPECT_EQ(gst_buffer_get_size(pulled.get()), kind.size);
      EXPECT_EQ(h.now(), slot(kind, n));
      auto expected = gst::adopt(gst_caps_from_string(kind.caps));
      EXPECT_TRUE(gst_caps_is_subset(pulled.caps.get(), expected.get()))
          << gst::adopt(gst_caps_to_string(pulled.caps.get())).get();
    }
    EXPECT_TRUE(h.errors().empty());
  }
}

// A screen capture takes the rate downstream asks for, up to what the
// stand-in display refreshes at, and keeps that rate's time.
TEST_F(CaptureElements, AScreenKeepsTheRateAsked) {
  struct Case {
    const char* element;
    int rateN, rateD;
  };
  for (const Case& c : {Case{"d3d11screencapturesrc", 60, 1}, Case{"d3d11screencapturesrc", 30000, 1001},
                        Case{"gdiscreencapsrc", 144, 1}, Case{"gdiscreencapsrc", standin::kScreenMaxFramerate, 1}}) {
    const Kind kind{c.element, true, "video/x-raw", c.rateN, c.rateD, 0};
    SCOPED_TRACE(std::string(c.element) + " at " + std::to_string(c.rateN) + "/" + std::to_string(c.rateD));
    Harness h(c.element);
    gst_harness_set_sink_caps_str(
        h.get(), ("video/x-raw, framerate=" + std::to_string(c.rateN) + "/" + std::to_string(c.rateD)).c_str());
    startAt(h, kStart);
    for (guint64 n = 0; n < 5; ++n) {
      qortest::Pulled pulled = h.pull();
      ASSERT_TRUE(pulled);
      EXPECT_EQ(GST_BUFFER_PTS(pulled.get()), slot(kind, n)) << n;
      GstVideoInfo info;
      ASSERT_TRUE(gst_video_info_from_caps(&info, pulled.caps.get()));
      EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), c.rateN);
      EXPECT_EQ(GST_VIDEO_INFO_FPS_D(&info), c.rateD);
    }
  }
}

// Held up for a moment (a busy machine), a capture catches up, each buffer
// with its own time; a screen held up past a quarter of a second goes on
// from the present, the pictures it missed gone, while a camera or a sound
// input still hands out everything its device kept.
TEST_F(CaptureElements, HeldUpACaptureCatchesUpAndAScreenSkipsPastAQuarterSecond) {
  struct Case {
    const Kind& kind;
    GstClockTime heldUp;  // past the moment buffer 3 was due
    bool skips;
  };
  const Case cases[] = {
      {kKinds[0], 200 * GST_MSECOND, false}, {kKinds[0], GST_SECOND, true},  {kKinds[1], 300 * GST_MSECOND, true},
      {kKinds[2], GST_SECOND, false},        {kKinds[3], GST_SECOND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.kind) + " held up " + std::to_string(c.heldUp / GST_MSECOND) + " ms");
    Harness h(c.kind.element);
    startAt(h, kStart);
    for (guint64 n = 0; n < 3; ++n) ASSERT_TRUE(h.pull());
    // The element waits for buffer 3; its thread gets to run again later.
    ASSERT_TRUE(h.waitForClockWait());
    const GstClockTime late = slot(c.kind, 3) + c.heldUp;
    gst_test_clock_set_time(h.clock(), late);
    std::vector<GstClockTime> times;
    // Everything that is due now goes at once, without a clock wait.
    while (times.empty() || times.back() < late) {
      qortest::Pulled pulled = h.pull();
      ASSERT_TRUE(pulled);
      times.push_back(GST_BUFFER_PTS(pulled.get()));
      ASSERT_EQ(h.now(), late) << "waited for a buffer that was due";
      ASSERT_LE(times.size(), 200u);
    }
    // The next one waits for its own time again.
    ASSERT_TRUE(h.waitForClockWait());
    const guint64 present = gst_util_uint64_scale(late - kStart, guint64(c.kind.rateN), GST_SECOND * c.kind.rateD);
    EXPECT_EQ(h.pendingWaitTime(), slot(c.kind, present + 1));
    std::vector<GstClockTime> expected = {slot(c.kind, 3)};
    if (c.skips) {
      expected.push_back(slot(c.kind, present));
    } else {
      for (guint64 n = 4; n <= present; ++n) expected.push_back(slot(c.kind, n));
    }
    EXPECT_EQ(times, expected);
  }
}

std::string corner(GstBuffer* buffer) {
  std::string bytes(32, '\0');
  bytes.resize(gst_buffer_extract(buffer, 0, bytes.data(), bytes.size()));
  return bytes;
}

// What is on a screen changes from one picture to the next (an encoder has
// something to code in each), as long as downstream lets go of the
// pictures: while it holds every one the screen keeps, the screen hands out
// its unchanged background. A camera's picture stays as it is.
TEST_F(CaptureElements, AScreenChangesFromPictureToPicture) {
  Harness h(kKinds[0].element);
  startAt(h, kStart);
  const std::string background(32, '\x40');
  std::string last;
  for (int n = 0; n < 12; ++n) {
    qortest::Pulled pulled = h.pull();
    ASSERT_TRUE(pulled);
    const std::string now = corner(pulled.get());
    EXPECT_NE(now, background) << n;
    if (n > 0) {
      EXPECT_NE(now, last) << n;
    }
    last = now;
  }
  std::vector<qortest::Pulled> held;
  for (int n = 0; n < 8; ++n) {
    held.push_back(h.pull());
    ASSERT_TRUE(held.back());
  }
  qortest::Pulled unchanged = h.pull();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(corner(unchanged.get()), background);
  held.clear();
  unchanged = {};
  qortest::Pulled again = h.pull();
  ASSERT_TRUE(again);
  EXPECT_NE(corner(again.get()), background);

  Harness camera(kKinds[2].element);
  startAt(camera, kStart);
  for (int n = 0; n < 3; ++n) {
    qortest::Pulled pulled = camera.pull();
    ASSERT_TRUE(pulled);
    EXPECT_EQ(corner(pulled.get()), background) << n;
  }
}

}  // namespace
