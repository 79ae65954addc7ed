// Exact fragments of the video capture kinds and their setters.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CaptureTestSupport.h"
#include "capture/cCaptureVideoSources.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;

namespace {

// Builds each kind of video capture source and compares its pipeline text, character for
// character, with a string written out here; the later tests cover the answers, kept values and
// log messages of the setters. The expected texts share the three constants below, because the
// kinds differ only in their first element and in whether a flip or a queue follows. Tests that
// look windows up by title use the fixture, which writes the window list before each test and
// empties it afterwards. The others need no windows and read the engine's messages through a log
// capture.
const std::string kTail = " name=video-capture-element ! identity name=video-capture-identity ! videoconvert";
// Zero bytes lifts the queue's byte limit, which large raw pictures could otherwise reach before
// three of them are queued. With leaky=downstream a full queue drops its oldest buffers instead of
// blocking the capture.
const std::string kQueue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=video-capture-queue-out";
// Goes between kTail and kQueue, so the flip works on converted pictures and the leaky queue stays
// last in the fragment.
const std::string kFlip = " ! queue max-size-buffers=1 ! videoflip video-direction=GST_VIDEO_ORIENTATION_VERT";

// The setters' answers are not checked here: a refused value shows up as a difference in the
// expected text.
std::shared_ptr<cCaptureVideoDesktopSrc> monitor(int32_t index, bool cursor, const std::string& api) {
  auto source = std::make_shared<cCaptureVideoDesktopSrc>();
  source->setMonitorIndex(index);
  source->setShowCursor(cursor);
  source->setCaptureApi(api);
  return source;
}

// A refused format fails the running case but still returns the source, so its text is compared as
// well. The empty format counts as accepted.
std::shared_ptr<cCaptureVideoNdiSrc> ndi(const std::string& name, const std::string& format) {
  auto source = std::make_shared<cCaptureVideoNdiSrc>(name);
  EXPECT_TRUE(source->setPixelFormat(format));
  return source;
}

class VideoFragments : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handles appear in decimal in the expected texts: 0x2001 is 8193 and 0x2002 is 8194. Both
    // titles contain "Notes", so that search must give the first, topmost row (8193), while
    // "Preview" fits only the second (8194).
    capturetest::writeWindows(
        {{0x2001, 4242, "800x600", "ve", "Notes - Editor"}, {0x2002, 4243, "800x600", "ve", "Notes - Preview"}});
  }
  // Leaves an empty list behind, so no later test finds these windows, even after a test that
  // removed the list altogether.
  void TearDown() override { capturetest::writeWindows({}); }
};

TEST_F(VideoFragments, EveryKind) {
  const std::string lister = capturetest::listerForm(
      "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f4a1b2c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
  // Each case holds a function rather than a finished source, so a source is built inside the
  // loop, under the trace that names its case. Window titles are therefore looked up while the
  // fixture's list is in place.
  const struct {
    const char* what;
    std::function<std::shared_ptr<cCaptureVideoSrc>()> make;
    std::string expected;
  } cases[] = {
      {"default monitor", [] { return std::make_shared<cCaptureVideoDesktopSrc>(); },
       "d3d11screencapturesrc monitor-index=0 show-cursor=false capture-api=dxgi" + kTail + kQueue},
      {"monitor 1, cursor, wgc", [] { return monitor(1, true, "wgc"); },
       "d3d11screencapturesrc monitor-index=1 show-cursor=true capture-api=wgc" + kTail + kQueue},
      {"default monitor on gdi", [] { return monitor(0, false, "gdi"); },
       "gdiscreencapsrc monitor=0 cursor=false" + kTail + kQueue},
      {"monitor 2 on gdi with cursor", [] { return monitor(2, true, "gdi"); },
       "gdiscreencapsrc monitor=2 cursor=true" + kTail + kQueue},
      {"flipped monitor",
       [] {
         auto source = monitor(0, false, "dxgi");
         // The flip adds its own one-buffer queue and videoflip and leaves the capture element's
         // properties unchanged.
         source->setVerticalFlip(true);
         return source;
       },
       "d3d11screencapturesrc monitor-index=0 show-cursor=false capture-api=dxgi" + kTail + kFlip + kQueue},
      {"monitor without queue",
       [] {
         auto source = monitor(0, false, "dxgi");
         // Without the queue the fragment ends at videoconvert, with no dangling link mark after
         // it.
         source->setQueueEnabled(false);
         return source;
       },
       "d3d11screencapturesrc monitor-index=0 show-cursor=false capture-api=dxgi" + kTail},
      {"window wgc by title", [] { return makeWindowCaptureSourceByName("Preview", true, 0); },
       "d3d11screencapturesrc capture-api=wgc window-handle=8194 show-cursor=1" + kTail + kQueue},
      {"window dxgi, topmost match", [] { return makeWindowCaptureSourceByName("Notes", false, 1); },
       "d3d11screencapturesrc capture-api=dxgi window-handle=8193 show-cursor=0" + kTail + kQueue},
      {"window gdi by handle", [] { return makeWindowCaptureSourceByHandle(8193, true, 2); },
       "gdiscreencapsrc window-handle=8193 cursor=1" + kTail + kQueue},
      {"window api 7 is wgc", [] { return makeWindowCaptureSourceByHandle(8193, false, 7); },
       "d3d11screencapturesrc capture-api=wgc window-handle=8193 show-cursor=0" + kTail + kQueue},
      {"unmatched window title", [] { return makeWindowCaptureSourceByName("notes", false, 0); },
       "d3d11screencapturesrc capture-api=wgc window-handle=18446744073709551615 show-cursor=0" + kTail + kQueue},
      {"device by the lister's id", [&] { return std::make_shared<cCaptureVideoDeviceSrc>(lister); },
       "ksvideosrc do-stats=true device-path=\"\\\\\\\\?\\\\usb#vid_0c45&pid_6366&mi_00#6&2f4a1b2c&0&0000#"
       "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\\\global\"" +
           kTail + kQueue},
      {"device with a plain path", [] { return std::make_shared<cCaptureVideoDeviceSrc>("camera0"); },
       "ksvideosrc do-stats=true device-path=camera0" + kTail + kQueue},
      {"NDI, plain name, no format", [] { return ndi("studio", ""); },
       "zemndivideosrc timeout=100 ndi-name=studio" + kTail + kQueue},
      {"NDI 420-10 asks for the best format", [] { return ndi("HOST (Cam 1)", "420-10"); },
       "zemndivideosrc timeout=100 ndi-name=\"HOST (Cam 1)\" color-format=best" + kTail + kQueue},
      {"NDI 422-16 asks for the best format", [] { return ndi("studio", "422-16"); },
       "zemndivideosrc timeout=100 ndi-name=studio color-format=best" + kTail + kQueue},
      {"NDI 422 does not", [] { return ndi("studio", "422"); },
       "zemndivideosrc timeout=100 ndi-name=studio" + kTail + kQueue},
      {"NDI 420 does not", [] { return ndi("studio", "420"); },
       "zemndivideosrc timeout=100 ndi-name=studio" + kTail + kQueue},
      {"test pattern", [] { return std::make_shared<cCaptureVideoTestSrc>(); },
       "videotestsrc is-live=true pattern=ball" + kTail + kQueue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = c.make();
    EXPECT_EQ(source->getDescription(), c.expected);
    // A rebuild writes the same text.
    EXPECT_EQ(source->getDescription(), c.expected);
  }
}

TEST_F(VideoFragments, NoWindowsAtAllGivesTheAllOnesHandle) {
  // Removes the list itself, a different state from the empty list that TearDown writes; a title
  // search must cope with both.
  capturetest::removeWindows();
  // The explicit std::string selects the constructor that searches by title rather than the one
  // that takes a handle.
  cCaptureVideoWindowCaptureWinSrc source(std::string("Notes"));
  // The number is spelled out (2^64 - 1, all bits set) so that a change of the constant kNoWindow
  // would be noticed here.
  EXPECT_EQ(source.getWindowHandle(), 18446744073709551615u);
}

// Every title contains the empty text: a window named by nothing would be
// whichever window is topmost. It names no window.
TEST_F(VideoFragments, EmptyWindowTitleNamesNoWindow) {
  EXPECT_EQ(cCaptureVideoWindowCaptureWinSrc(std::string()).getWindowHandle(), kNoWindow);
  // The factory takes its own path to the source, so the rule for the empty title is checked there
  // too.
  EXPECT_EQ(makeWindowCaptureSourceByName("", false, 0)->getWindowHandle(), kNoWindow);
}

// A piece that needs a value and has none leaves the whole fragment empty,
// so the next word can never become the value.
TEST(VideoEmptyValues, NothingIsWritten) {
  qortest::LogCapture log;
  cCaptureVideoNdiSrc ndi("");
  EXPECT_EQ(ndi.getDescription(), "");
  // NDI logs its own reason as well as the general build failure; for the device below only the
  // general message is expected.
  EXPECT_TRUE(log.contains("Invalid NDI source name\n"));
  EXPECT_TRUE(log.contains("Impossible to create the capture source: plugin build failed"));
  // Both sources log the same general message, so without clearing, the NDI one would satisfy the
  // check for the device.
  log.clear();
  cCaptureVideoDeviceSrc device("");
  EXPECT_EQ(device.getDescription(), "");
  EXPECT_TRUE(log.contains("Impossible to create the capture source: plugin build failed"));
}

TEST(VideoSetters, CaptureApiAndMouseClicks) {
  qortest::LogCapture log;
  cCaptureVideoDesktopSrc source;
  EXPECT_TRUE(source.setCaptureApi("gdi"));
  // API names are matched with their case. After this refusal and that of the empty text below,
  // the source still writes the gdi element, not the d3d11 one a new monitor source starts with.
  EXPECT_FALSE(source.setCaptureApi("GDI"));
  EXPECT_TRUE(log.contains("The video capture API [GDI] is unknown. The API [gdi] will be use."));
  EXPECT_FALSE(source.setCaptureApi(""));
  EXPECT_EQ(source.getSourceElement(), "gdiscreencapsrc monitor=0 cursor=false");

  // Both values are answered with false, but only switching clicks on is logged. The silent call
  // has to come first, since the captured log keeps earlier messages.
  EXPECT_FALSE(source.setCaptureMouseClick(false));
  EXPECT_FALSE(log.contains("Capture Mouse Click"));
  EXPECT_FALSE(source.setCaptureMouseClick(true));
  EXPECT_TRUE(log.contains("Capture Mouse Click not supported on a Windows system"));
}

TEST(VideoSetters, PixelFormatsHdrAndFramerate) {
  qortest::LogCapture log;
  cCaptureVideoDesktopSrc desktop;
  cCaptureVideoNdiSrc ndi("studio");
  // The braces choose the handle constructor, so no title is searched and this test can do without
  // the window fixture.
  cCaptureVideoWindowCaptureWinSrc window(QorWindowHandle{1});
  cCaptureVideoDeviceSrc device("camera0");
  cCaptureVideoTestSrc pattern;
  // The shared checks run through base pointers; the sources stay owned by the locals above.
  cCaptureVideoSrc* all[] = {&desktop, &ndi, &window, &device, &pattern};

  EXPECT_TRUE(desktop.setPixelFormat("444"));
  EXPECT_EQ(desktop.getPixelFormat(), "444");
  // A refused format leaves the earlier one in place: 444 is still reported afterwards.
  EXPECT_FALSE(desktop.setPixelFormat("420-12"));
  EXPECT_EQ(desktop.getPixelFormat(), "444");
  // Each kind has its own list of formats: NDI refuses the 444 the monitor takes and takes the
  // 420-12 it refuses. Matching is exact, so a trailing space is enough for a refusal.
  EXPECT_FALSE(ndi.setPixelFormat("444"));
  EXPECT_TRUE(ndi.setPixelFormat("420-12"));
  EXPECT_FALSE(ndi.setPixelFormat("420-12 "));
  EXPECT_FALSE(window.setPixelFormat("420"));
  for (auto* source : all) {
    // The empty format is accepted by every kind, even the window source that has just refused
    // 420.
    EXPECT_TRUE(source->setPixelFormat(""));
    // Asking for HDR is refused and leaves it off, while switching it off succeeds because that is
    // already the state.
    EXPECT_FALSE(source->setHdrEnabled(true));
    EXPECT_FALSE(source->isHdrEnabled());
    EXPECT_TRUE(source->setHdrEnabled(false));
    EXPECT_TRUE(source->isRescaleAllowed());
    EXPECT_EQ(source->getCaptureElement().getName(), "video-capture-element");
    EXPECT_EQ(source->getCaptureElement().getKind(), ElementKindVideoSource);
    EXPECT_EQ(source->getIdentityElement().getName(), "video-capture-identity");
    EXPECT_EQ(source->getQueueElement().getName(), "video-capture-queue-out");
    EXPECT_FALSE(source->isAppCallbackSource());
    EXPECT_FALSE(source->isAutoAppSource());
  }

  // Only the monitor keeps a frame rate, and it does not write it.
  EXPECT_TRUE(desktop.setFramerate(60, 1));
  // The rate was accepted, yet the element's text is the same as without one; a rate written here
  // would break the exact fragments above.
  EXPECT_EQ(desktop.getSourceElement(), "d3d11screencapturesrc monitor-index=0 show-cursor=false capture-api=dxgi");
  EXPECT_FALSE(window.setFramerate(60, 1));
  EXPECT_TRUE(log.contains("warning: framerate setting is not supported for CaptureVideoWindowCaptureWinSrc"));
  // The casts give the list one element type, which the loop needs to deduce it from three
  // different classes.
  for (cCaptureVideoSrc* source : {static_cast<cCaptureVideoSrc*>(&ndi), static_cast<cCaptureVideoSrc*>(&device),
                                   static_cast<cCaptureVideoSrc*>(&pattern)}) {
    // Cleared for each source, so that the warning found is its own and not the previous one's.
    log.clear();
    EXPECT_FALSE(source->setFramerate(25, 1));
    EXPECT_TRUE(log.contains("Warning: please change framerate from inherited capture source and not base class"));
  }
}

}  // namespace
