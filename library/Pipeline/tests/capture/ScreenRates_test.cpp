// The screen and window stand-ins capture at the rate the encoding branch
// asks for, as a screen capture does, and fail like a real capture beyond
// what their display refreshes at. When each picture goes and how it
// changes is judged on the elements alone, on a test clock
// (platform/capture-elements/tests).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "QorCaptureElements.h"
#include "capture/cCaptureVideoSources.h"
#include "encoding/cEncodingVideoCfg.h"
#include "pipeline/PipelineError.h"
#include "qortest/Wait.h"

using namespace korr::qor;
namespace standin = korr::qor::platform::standin;

namespace {

// What reached the end of the branch: each buffer's timestamp.
struct Arrivals {
  std::mutex lock;
  std::vector<GstClockTime> pts;
  size_t count() {
    std::lock_guard guard(lock);
    return pts.size();
  }
};

GstPadProbeReturn recordArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* arrivals = static_cast<Arrivals*>(data);
  std::lock_guard guard(arrivals->lock);
  arrivals->pts.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
  return GST_PAD_PROBE_OK;
}

// The encoding branch as the builder writes it for the source's kind (a
// monitor's rate element only drops), with the raw encoder so that what is
// measured is the capture.
std::string encodingBranch(int num, int den, bool dropOnly) {
  cEncodingVideoRawCfg encoding;
  encoding.setFramerate(static_cast<uint32_t>(num), static_cast<uint32_t>(den));
  encoding.setDropOnly(dropOnly);
  encoding.setQueueBuffers(3);
  return encoding.getDescription();
}

std::string monitorBranch(const char* api) {
  cCaptureVideoDesktopSrc source;
  source.setCaptureApi(api);
  source.setQueueBuffers(3);
  return source.getDescription();
}

class ScreenRates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(app.pid(), 0u);
    capturetest::writeWindows({{0x6001, app.pid(), "1000x700", "ve", "Deck - Slide 1"}});
  }
  void TearDown() override { capturetest::writeWindows({}); }
  capturetest::RunningApp app;
};

TEST_F(ScreenRates, MonitorsAndWindowsDeliverTheRateAsked) {
  const struct {
    const char* what;
    std::string capture;
    int num, den;
    bool dropOnly;
    const char* negotiated;  // the capture element's frame rate
  } cases[] = {
      {"monitor, dxgi, 31", monitorBranch("dxgi"), 31, 1, true, "framerate=(fraction)31/1"},
      {"monitor, dxgi, 60", monitorBranch("dxgi"), 60, 1, true, "framerate=(fraction)60/1"},
      {"monitor, wgc, 144", monitorBranch("wgc"), 144, 1, true, "framerate=(fraction)144/1"},
      {"monitor, gdi, 60", monitorBranch("gdi"), 60, 1, true, "framerate=(fraction)60/1"},
      {"monitor, dxgi, 30000/1001", monitorBranch("dxgi"), 30000, 1001, true, "framerate=(fraction)30000/1001"},
      {"monitor, the top rate", monitorBranch("dxgi"), standin::kScreenMaxFramerate, 1, true,
       "framerate=(fraction)240/1"},
      // Nothing asks: the capture settles where it always did.
      {"monitor, no rate asked", monitorBranch("dxgi"), 0, 0, true, "framerate=(fraction)30/1"},
      {"window, wgc, 60", makeWindowCaptureSourceByHandle(0x6001, false, 0)->getDescription(), 60, 1, false,
       "framerate=(fraction)60/1"},
      {"window, gdi, 144", makeWindowCaptureSourceByHandle(0x6001, false, 2)->getDescription(), 144, 1, false,
       "framerate=(fraction)144/1"},
  };
  // A lambda per case, so that a case's fatal failure leaves the others to run.
  auto check = [](const auto& c) {
    const std::string description =
        c.capture + " ! " + encodingBranch(c.num, c.den, c.dropOnly) + " ! fakesink sync=false name=qor-rate-sink";
    SCOPED_TRACE(std::string(c.what) + ": " + description);
    capturetest::Parsed parsed(description);
    ASSERT_EQ(parsed.error(), "");
    auto bus = gst::adopt(gst_element_get_bus(parsed.get()));
    Arrivals arrivals;
    auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(parsed.get()), "qor-rate-sink"));
    auto sinkPad = gst::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    gst_pad_add_probe(sinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER, recordArrival, &arrivals, nullptr);

    gst_element_set_state(parsed.get(), GST_STATE_PLAYING);
    // About a second of frames.
    const double rate = c.num > 0 ? static_cast<double>(c.num) / c.den : 30.0;
    const size_t wanted = static_cast<size_t>(rate) + 1;
    EXPECT_TRUE(qortest::waitUntil(
        [&] {
          if (auto error = gst::adopt(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR))) {
            ADD_FAILURE() << PipelineErrorInfo::fromMessage(error.get()).debugText;
            return true;
          }
          return arrivals.count() >= wanted;
        },
        std::chrono::milliseconds(30000)));
    auto capture = gst::adopt(gst_bin_get_by_name(GST_BIN(parsed.get()), "video-capture-element"));
    auto capturePad = gst::adopt(gst_element_get_static_pad(capture.get(), "src"));
    auto caps = gst::adopt(gst_pad_get_current_caps(capturePad.get()));
    const std::string negotiated = caps ? gst::adopt(gst_caps_to_string(caps.get())).get() : "";
    gst_element_set_state(parsed.get(), GST_STATE_NULL);

    EXPECT_NE(negotiated.find(c.negotiated), std::string::npos) << negotiated;
    std::lock_guard guard(arrivals.lock);
    ASSERT_GE(arrivals.pts.size(), wanted);
    // Every picture stands on the rate's grid: one period after the one
    // before, or whole periods when a loaded machine made the capture miss
    // some; never between, never twice.
    const double period = GST_SECOND / rate;
    for (size_t i = 1; i < arrivals.pts.size(); ++i) {
      ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(arrivals.pts[i]));
      const double periods = static_cast<double>(arrivals.pts[i] - arrivals.pts[i - 1]) / period;
      const double whole = std::round(periods);
      EXPECT_GE(whole, 1.0) << "picture " << i;
      EXPECT_NEAR(periods, whole, 1e-3) << "picture " << i;
    }
  };
  for (const auto& c : cases) check(c);
}

// Past the display's rate the capture cannot negotiate: its element posts
// the error every source that cannot negotiate posts, which says why, and
// the engine classifies it as a video capture error.
TEST_F(ScreenRates, BeyondTheDisplayFailsLikeARealCapture) {
  for (const char* api : {"dxgi", "wgc", "gdi"}) {
    const std::string description =
        monitorBranch(api) + " ! " + encodingBranch(standin::kScreenMaxFramerate + 1, 1, true) + " ! fakesink";
    SCOPED_TRACE(description);
    capturetest::Parsed parsed(description);
    ASSERT_EQ(parsed.error(), "");
    auto bus = gst::adopt(gst_element_get_bus(parsed.get()));
    gst_element_set_state(parsed.get(), GST_STATE_PLAYING);
    auto error = gst::adopt(gst_bus_timed_pop_filtered(bus.get(), 30 * GST_SECOND, GST_MESSAGE_ERROR));
    gst_element_set_state(parsed.get(), GST_STATE_NULL);
    ASSERT_NE(error, nullptr);
    const PipelineErrorInfo info = PipelineErrorInfo::fromMessage(error.get());
    EXPECT_EQ(info.elementName, "video-capture-element");
    EXPECT_EQ(info.messageText, "Internal data stream error.");
    EXPECT_NE(info.debugText.find("not-negotiated"), std::string::npos) << info.debugText;
    EXPECT_EQ(classifyPipelineError(info), status::VideoCaptureError);
  }
}

}  // namespace
