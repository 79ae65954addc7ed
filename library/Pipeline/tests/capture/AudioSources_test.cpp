// Exact fragments of the audio capture kinds, the channel rules, the file
// types and the desktop-mix exclusion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "CaptureTestSupport.h"
#include "WindowsStandin.h"
#include "capture/cCaptureAudioSources.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;

namespace {

// The expected descriptions are put together from parts: a kind's own source text, then this tail,
// then one of the two queues. getSourceElement gives the first part alone, so the tests that call
// it compare without the tail and queue.
const std::string kTail = " name=audio-capture-element ! identity name=audio-capture-identity";
// A byte limit of 0 switches that limit off, so the count of three buffers bounds the queue. With
// leaky=downstream a full queue drops its oldest buffer, so a slow reader loses old sound and does
// not hold the capture up.
const std::string kQueue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=downstream name=audio-capture-queue-out";
// The same queue for file sources, but with leaky=no: a full queue blocks the reader instead of
// dropping buffers. A file can be read faster than it is played, and dropping here would cut
// pieces out of it.
const std::string kFileQueue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=no name=audio-capture-queue-out";
// ignore-length makes wavparse disregard the data size in the header and parse on for as long as
// bytes arrive, as they do when multifilesrc delivers the same file again.
const std::string kWav = " ! wavparse ignore-length=1";
const std::string kMp4 = " ! decodebin";

class AudioFragments : public ::testing::Test {
 protected:
  void SetUp() override {
    // A pid of 0 is also what a source writes when it finds no window, so the matches would prove
    // nothing. A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(app.pid(), 0u);
    capturetest::writeWindows(
        {{0x3001, 5151, "800x600", "ve", "Player - Song"}, {0x3002, app.pid(), "800x600", "ve", "Mixer"}});
  }
  // The window list lives outside the fixture, so it is emptied here or later tests would find
  // these windows.
  void TearDown() override { capturetest::writeWindows({}); }
  capturetest::RunningApp app;
};

TEST_F(AudioFragments, EveryKind) {
  const std::string pid = std::to_string(app.pid());
  // Worked cases for handles: "  +12290" is read past its blanks and sign and gives 0x3002, the
  // application's window; "12289 (Player)" stops at the blank and gives 0x3001, so pid 5151.
  // Titles match by case, so "mixer" does not find "Mixer". Whatever finds no window gives pid 0,
  // not an empty description.
  const struct {
    const char* what;
    // A factory rather than a finished source, so that each one is built inside the loop, under
    // its own trace.
    std::function<std::shared_ptr<cCaptureAudioSrc>()> make;
    std::string expected;
  } cases[] = {
      {"device by the lister's id",
       [] { return std::make_shared<cCaptureAudioDeviceSrc>(capturetest::listerForm("{0.0.1.00000000}.{4f7c}")); },
       "wasapisrc device=\"{0.0.1.00000000}.{4f7c}\"" + kTail + kQueue},
      {"device with a plain id", [] { return std::make_shared<cCaptureAudioDeviceSrc>("mic-1"); },
       "wasapisrc device=mic-1" + kTail + kQueue},
      {"whole desktop mix", [] { return std::make_shared<cCaptureAudioLoopbackSrc>(); },
       "wasapi2src loopback=true" + kTail + kQueue},
      {"NDI", [] { return std::make_shared<cCaptureAudioNdiSrc>("HOST (Mix)"); },
       "zemndiaudiosrc timeout=100 ndi-name=\"HOST (Mix)\"" + kTail + kQueue},
      {"test tone", [] { return std::make_shared<cCaptureAudioTestSrc>(); },
       "audiotestsrc is-live=true wave=ticks apply-tick-ramp=true freq=440 tick-interval=1000000000 volume=0.4 "
       "marker-tick-period=5 sine-periods-per-tick=200" +
           kTail + kQueue},
      {"window by title", [] { return std::make_shared<cCaptureAudioWindowSrc>(true, "Mixer"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=" + pid + kTail + kQueue},
      {"window by handle text", [] { return std::make_shared<cCaptureAudioWindowSrc>(false, "  +12290"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=" + pid + kTail + kQueue},
      {"window handle text read up to the first non-digit",
       [] { return std::make_shared<cCaptureAudioWindowSrc>(false, "12289 (Player)"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=5151" + kTail + kQueue},
      {"unmatched window title", [] { return std::make_shared<cCaptureAudioWindowSrc>(true, "mixer"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=0" + kTail + kQueue},
      {"handle of no window", [] { return std::make_shared<cCaptureAudioWindowSrc>(false, "777"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=0" + kTail + kQueue},
      {"handle text without a number", [] { return std::make_shared<cCaptureAudioWindowSrc>(false, "Mixer"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=0" + kTail + kQueue},
      {"handle out of range", [] { return std::make_shared<cCaptureAudioWindowSrc>(false, "99999999999999999999"); },
       "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=0" + kTail + kQueue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = c.make();
    EXPECT_EQ(source->getDescription(), c.expected);
    // The audio branch ends with its queue whatever the switch says.
    source->setQueueEnabled(false);
    EXPECT_EQ(source->getDescription(), c.expected);
  }
}

// Every title contains the empty text, and the empty text holds no handle:
// either way the source names no window, never the topmost one.
TEST_F(AudioFragments, EmptyWindowTitleOrHandleNamesNoWindow) {
  for (bool byName : {true, false}) {
    SCOPED_TRACE(byName ? "by title" : "by handle");
    // Both fixture windows exist at this point, so an empty text that matched one would show up as
    // 5151 or the application's pid instead of 0.
    EXPECT_EQ(cCaptureAudioWindowSrc(byName, "").getSourceElement(),
              "wasapi2src loopback=true loopback-mode=include-process-tree loopback-target-pid=0");
  }
}

TEST(AudioFileFragments, FileTypes) {
  const struct {
    std::string path;
    // Type 0 chooses the reader by the extension, which is matched by case: "wav" and "mp4" pass,
    // "WAV" does not. Type 1 forces the wav reader and type 2 the mp4 reader whatever the
    // extension says, so "song.ogg" is accepted with 1 and refused with 0. Type 3 is refused even
    // for a .wav file.
    int32_t type;
    std::string source;  // "" when nothing can be written
    // Lines that have to be in the log. An empty list checks nothing; it does not demand a silent
    // log.
    std::vector<std::string> logs;
  } cases[] = {
      {"a.b.wav", 0, "multifilesrc location=\"a.b.wav\"" + kWav, {}},
      {"C:/Music/loop.mp4", 0, "filesrc location=\"C:/Music/loop.mp4\"" + kMp4, {}},
      {"C:/Music/loop.mp4", 1, "multifilesrc location=\"C:/Music/loop.mp4\"" + kWav, {}},
      {"C:/Music/loop.wav", 2, "filesrc location=\"C:/Music/loop.wav\"" + kMp4, {}},
      {"C:/My Music/(live) it's.wav", 0, "multifilesrc location=\"C:/My Music/(live) it's.wav\"" + kWav, {}},
      {"C:\\Music\\a\"b.wav", 0, "multifilesrc location=\"C:\\\\Music\\\\a\\\"b.wav\"" + kWav, {}},
      // The wav reader takes its location as a printf format, the mp4 reader as it is.
      {"C:/Music/50% %d.wav", 0, "multifilesrc location=\"C:/Music/50%% %%d.wav\"" + kWav, {}},
      {"C:/Music/50% %d.mp4", 0, "filesrc location=\"C:/Music/50% %d.mp4\"" + kMp4, {}},
      {"music.WAV", 0, "", {"Unsupported file extension: WAV\n", "Unsupported file type.\n"}},
      {"song.ogg", 1, "multifilesrc location=\"song.ogg\"" + kWav, {}},
      {"song.ogg", 0, "", {"Unsupported file extension: ogg\n", "Unsupported file type.\n"}},
      {".wav", 0, "", {"Unsupported file type.\n"}},
      {"file.", 0, "", {"Unsupported file type.\n"}},
      {"noextension", 0, "", {"Unsupported file type.\n"}},
      {"a.wav", 3, "", {"Unsupported file type.\n"}},
      {"", 1, "", {"No audio file source where given. Use --audio-source-file-path parameter.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " type " + std::to_string(c.type));
    // Made anew for each row and before the source, so that a line logged for one row cannot
    // satisfy the next.
    qortest::LogCapture log;
    cCaptureAudioFileSrc source(c.path, c.type);
    EXPECT_EQ(source.getSourceElement(), c.source);
    // An empty source text has to empty the whole description: a tail and queue with nothing in
    // front of them would be a broken launch text. The line about the failed build is common to
    // the refused rows, so it is checked here and not listed in each.
    if (c.source.empty()) {
      EXPECT_EQ(source.getDescription(), "");
      EXPECT_TRUE(log.contains("Impossible to create the capture source: plugin build failed"));
    } else {
      EXPECT_EQ(source.getDescription(), c.source + kTail + kFileQueue);
    }
    for (const auto& line : c.logs) EXPECT_TRUE(log.contains(line)) << line;
  }
}

TEST(AudioEmptyValues, NothingIsWritten) {
  qortest::LogCapture log;
  EXPECT_EQ(cCaptureAudioNdiSrc("").getDescription(), "");
  EXPECT_TRUE(log.contains("Invalid NDI source name\n"));
  EXPECT_EQ(cCaptureAudioDeviceSrc("").getDescription(), "");
}

TEST(AudioSettings, ChannelsMaskAnd48k) {
  qortest::LogCapture log;
  cCaptureAudioTestSrc source;
  EXPECT_EQ(source.getChannels(), 2u);
  // The default of two channels has no mask; one is generated only once a count has been set.
  EXPECT_EQ(source.getChannelMaskText(), 0u);
  EXPECT_TRUE(source.setChannels(28));
  // The mask has one bit for each channel, from the lowest up: 28 channels give 2^28 - 1 =
  // 268435455, and 6 give 63 below.
  EXPECT_EQ(source.getChannelMaskText(), (1u << 28) - 1);
  // 28 is the largest count accepted. A refused count leaves the earlier one in force, which the
  // check for 28 after it confirms.
  EXPECT_FALSE(source.setChannels(29));
  EXPECT_TRUE(log.contains("Unsupported amount of channels, value ignored"));
  EXPECT_EQ(source.getChannels(), 28u);
  EXPECT_TRUE(source.setChannels(6));
  EXPECT_EQ(source.getChannelMaskText(), 63u);
  EXPECT_TRUE(
      log.contains("channel-mask of value 63 automatically generated based on the amount of audio-channels set (6)"));
  // Zero is accepted, unlike 29, and takes the generated mask away again.
  EXPECT_TRUE(source.setChannels(0));
  EXPECT_EQ(source.getChannelMaskText(), 0u);

  EXPECT_FALSE(source.getNeeds48k());
  EXPECT_TRUE(cCaptureAudioNdiSrc("studio").getNeeds48k());
  EXPECT_FALSE(cCaptureAudioLoopbackSrc().getNeeds48k());
}

TEST(AudioLoopback, ExcludesARunningApplicationOnly) {
  // A build number left in the environment could make the exclusion fail. It is removed before the
  // first source is made, because the build is asked only once per process.
  unsetenv(korr::qor::platform::standin::kWindowsBuildVariable);
  capturetest::RunningApp app;
  ASSERT_NE(app.pid(), 0u);
  qortest::LogCapture log;

  cCaptureAudioLoopbackSrc excluded;
  EXPECT_TRUE(excluded.excludeApplication(app.name()));
  EXPECT_EQ(
      excluded.getSourceElement(),
      "wasapi2src loopback=true loopback-mode=exclude-process-tree loopback-target-pid=" + std::to_string(app.pid()));

  cCaptureAudioLoopbackSrc notRunning;
  // A refused exclusion must leave the source usable: it falls back to the whole desktop mix, with
  // no loopback-mode or pid in its text.
  EXPECT_FALSE(notRunning.excludeApplication("Wendro Live.exe"));
  EXPECT_TRUE(log.contains(
      "Impossible to exclude [Wendro Live.exe] from the audio desktop capture. This application is not running"));
  EXPECT_EQ(notRunning.getSourceElement(), "wasapi2src loopback=true");
}

// The build is asked once per process, so an older system is shown in a
// fresh process of its own.
TEST(AudioLoopbackDeathTest, OlderBuildNeverExcludes) {
  // The threadsafe style starts the test binary again for the child, so no build number asked
  // earlier in this process is carried over. The child runs this test from its top and so starts
  // an application of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  capturetest::RunningApp app;
  ASSERT_NE(app.pid(), 0u);
  const std::string name = app.name();
  // The child reports through its exit code alone: 0 only if the exclusion was refused, the reason
  // was logged and the source text stayed plain. std::exit does not run the destructors of locals,
  // so the application is stopped by hand first.
  EXPECT_EXIT(
      {
        setenv(korr::qor::platform::standin::kWindowsBuildVariable, "10.0.19040", 1);
        qortest::LogCapture log;
        cCaptureAudioLoopbackSrc source;
        const bool excluded = source.excludeApplication(name);
        const bool logged = log.contains(
            "This version of Windows doesn't support audio loopback capture. Windows build number 19041 or greater "
            "is required");
        app.stop();
        std::exit(!excluded && logged && source.getSourceElement() == "wasapi2src loopback=true" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
