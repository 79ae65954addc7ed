// The capture branches run live on the stand-in elements, and the failures
// of a bad monitor, window or device classify end to end.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CaptureTestSupport.h"
#include "QorCaptureElements.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureVideoSources.h"
#include "core/QorTextUtils.h"
#include "pipeline/PipelineError.h"
#include "qortest/LogCapture.h"
#include "qortest/Process.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wav.h"

using namespace korr::qor;
namespace standin = korr::qor::platform::standin;

namespace {

// What runLive saw. A branch that does not parse returns these defaults, so it reads as not
// playing with no buffers.
struct LiveResult {
  bool playing = false;
  int buffers = 0;
  uint64_t bytes = 0;
  std::string error;        // the first error on the bus, "" when none came
  std::string captureCaps;  // caps on the capture element's source pad
};

// Written by the pipeline's streaming thread while the test thread polls, hence the atomics.
struct Counted {
  std::atomic<int> buffers{0};
  std::atomic<uint64_t> bytes{0};
};

// Installed for buffers only, so the probe info always holds one here. Returning OK lets the
// buffer go on to the sink.
GstPadProbeReturn countBuffer(GstPad*, GstPadProbeInfo* info, gpointer counted) {
  auto* counts = static_cast<Counted*>(counted);
  counts->buffers.fetch_add(1);
  counts->bytes.fetch_add(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
  return GST_PAD_PROBE_OK;
}

// Plays the branch until five buffers, and at least wantedBytes, have gone
// through it, it failed or a generous ceiling has passed.
LiveResult runLive(const std::string& branch, const char* prefix, uint64_t wantedBytes = 0) {
  LiveResult result;
  capturetest::Parsed parsed(branch + " ! fakesink name=qor-live-sink");
  EXPECT_EQ(parsed.error(), "") << branch;
  if (!parsed.get()) return result;
  // The probe keeps a bare pointer to this object, and it is destroyed before parsed is. The
  // pipeline therefore has to be stopped before this function returns, which the set_state at its
  // end does.
  Counted counted;
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(parsed.get()), "qor-live-sink"));
  auto sinkPad = gst::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_add_probe(sinkPad.get(), GST_PAD_PROBE_TYPE_BUFFER, countBuffer, &counted, nullptr);

  auto bus = gst::adopt(gst_element_get_bus(parsed.get()));
  gst_element_set_state(parsed.get(), GST_STATE_PLAYING);
  GstState state = GST_STATE_NULL;
  // The change to PLAYING may finish on another thread, so this waits for it, for 30 seconds at
  // most. A branch that has not arrived by then, or has failed, leaves playing false.
  gst_element_get_state(parsed.get(), &state, nullptr, 30 * GST_SECOND);
  result.playing = state == GST_STATE_PLAYING;
  for (int waited = 0;
       result.playing && (counted.buffers < 5 || counted.bytes < wantedBytes) && result.error.empty() && waited < 30000;
       waited += 10) {
    // The timed pop is also the loop's sleep: each empty turn takes 10 ms and adds 10 to waited,
    // so 3000 turns make the ceiling of 30 seconds. Errors are read only here, so a branch that
    // never played returns an empty error text.
    if (auto message = gst::adopt(gst_bus_timed_pop_filtered(bus.get(), 10 * GST_MSECOND, GST_MESSAGE_ERROR))) {
      GError* error = nullptr;
      gst_message_parse_error(message.get(), &error, nullptr);
      result.error = error ? error->message : "error";
      // gst_message_parse_error hands over a copy, which has to be freed here.
      g_clear_error(&error);
    }
  }
  result.buffers = counted.buffers;
  result.bytes = counted.bytes;

  // Read before the pipeline stops: going to NULL deactivates the pads and they lose their caps.
  auto capture =
      gst::adopt(gst_bin_get_by_name(GST_BIN(parsed.get()), (std::string(prefix) + "-capture-element").c_str()));
  if (auto pad = gst::adopt(capture ? gst_element_get_static_pad(capture.get(), "src") : nullptr)) {
    if (auto caps = gst::adopt(gst_pad_get_current_caps(pad.get())))
      result.captureCaps = gst::adopt(gst_caps_to_string(caps.get())).get();
  }
  gst_element_set_state(parsed.get(), GST_STATE_NULL);
  return result;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test a running process that owns both windows of the fixture. Window 0x5001 has a
// size, and 0x5002 has "-" in its place, so it is a window without a rectangle.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero means the process did not start, and the windows would then belong to no process.
    ASSERT_NE(app.pid(), 0u);
    capturetest::writeWindows(
        {{0x5001, app.pid(), "1000x700", "ve", "Deck - Slide 1"}, {0x5002, app.pid(), "-", "ve", "Broken window"}});
  }
  void TearDown() override { capturetest::writeWindows({}); }
  capturetest::RunningApp app;
};

TEST(StandinRegistration, OnlyWhereTheRegistryLacksTheName) {
  // The environment registered them already; a second call finds them all.
  EXPECT_EQ(platform::registerCaptureElements(), 0);
  for (const char* name : {"d3d11screencapturesrc", "gdiscreencapsrc", "ksvideosrc", "wasapisrc", "wasapi2src"}) {
    EXPECT_NE(gst::adopt(gst_element_factory_find(name)), nullptr) << name;
  }
}

TEST_F(Live, EveryStandinPlaysAndDelivers) {
  auto monitor = [](int32_t index, const char* api) {
    auto source = std::make_shared<cCaptureVideoDesktopSrc>();
    source->setMonitorIndex(index);
    source->setShowCursor(true);
    source->setCaptureApi(api);
    return source->getDescription();
  };
  auto loopbackExcluding = [this] {
    cCaptureAudioLoopbackSrc source;
    // EXPECT and not ASSERT, as ASSERT returns nothing and would not compile in a lambda that
    // returns text.
    EXPECT_TRUE(source.excludeApplication(app.name()));
    return source.getDescription();
  };
  // The descriptions are built while this table is filled, so the window file from SetUp must
  // already be in place. Expected sizes come from the fixtures: monitor 0 and the primary one are
  // 1920x1080, monitor 1 is 1280x720 and the window is 1000x700. The comma in "BGR," keeps it from
  // matching BGRA.
  const struct {
    const char* what;
    std::string branch;
    const char* prefix;
    std::vector<std::string> caps;
  } cases[] = {
      {"monitor 0, dxgi", monitor(0, "dxgi"), "video", {"BGRA", "width=(int)1920", "height=(int)1080", "30/1"}},
      {"monitor 1, wgc", monitor(1, "wgc"), "video", {"BGRA", "width=(int)1280", "height=(int)720"}},
      {"primary monitor, gdi", monitor(-1, "gdi"), "video", {"BGR,", "width=(int)1920", "height=(int)1080"}},
      {"window, wgc, flipped",
       [] {
         auto source = makeWindowCaptureSourceByName("Slide 1", true, 0);
         source->setVerticalFlip(true);
         return source->getDescription();
       }(),
       "video",
       {"BGRA", "width=(int)1000", "height=(int)700"}},
      {"window, dxgi",
       makeWindowCaptureSourceByHandle(0x5001, false, 1)->getDescription(),
       "video",
       {"width=(int)1000", "height=(int)700"}},
      {"window, gdi",
       makeWindowCaptureSourceByHandle(0x5001, true, 2)->getDescription(),
       "video",
       {"BGR,", "width=(int)1000", "height=(int)700"}},
      {"camera from the lister",
       cCaptureVideoDeviceSrc(capturetest::listerForm(standin::kCameraDevicePaths[1])).getDescription(),
       "video",
       {"YUY2", "width=(int)1280", "height=(int)720"}},
      {"sound device from the lister",
       cCaptureAudioDeviceSrc(capturetest::listerForm(standin::kSoundDeviceIds[0])).getDescription(),
       "audio",
       {"F32LE", "rate=(int)48000", "channels=(int)2"}},
      {"desktop mix", cCaptureAudioLoopbackSrc().getDescription(), "audio", {"rate=(int)48000"}},
      {"desktop mix without one application", loopbackExcluding(), "audio", {"rate=(int)48000"}},
      {"one application's sound",
       cCaptureAudioWindowSrc(true, "Slide 1").getDescription(),
       "audio",
       {"rate=(int)48000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.branch);
    const LiveResult result = runLive(c.branch, c.prefix);
    EXPECT_TRUE(result.playing);
    // Five is also the count at which runLive stops waiting, so a smaller number means an error or
    // the ceiling ended the run.
    EXPECT_GE(result.buffers, 5);
    for (const auto& part : c.caps) EXPECT_TRUE(holds(result.captureCaps, part)) << result.captureCaps;
  }
}

TEST(LiveFile, SoundFileBranchDelivers) {
  const std::string folder = gst::adopt(g_dir_make_tmp("qor-wav-XXXXXX", nullptr)).get();
  const std::string path = folder + "/tone (loop).wav";
  {
    // The block around the writer ends it before the file is read: the destructor takes the
    // pipeline to NULL, which closes the file. The path holds a space and parentheses, so it goes
    // through launchValue.
    capturetest::Parsed writer(
        "audiotestsrc num-buffers=10 ! audio/x-raw,rate=48000,channels=2 ! wavenc ! filesink "
        "location=" +
        launchValue(path));
    ASSERT_EQ(writer.error(), "");
    gst_element_set_state(writer.get(), GST_STATE_PLAYING);
    auto bus = gst::adopt(gst_element_get_bus(writer.get()));
    // The end of stream matters because wavenc fills in the sizes of its header only then. A null
    // message means that a minute passed with neither an end nor an error.
    auto done = gst::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS);
  }
  const LiveResult result = runLive(cCaptureAudioFileSrc(path, 0).getDescription(), "audio");
  EXPECT_TRUE(result.playing);
  EXPECT_GE(result.buffers, 5);
  g_unlink(path.c_str());
  g_rmdir(path.substr(0, path.rfind('/')).c_str());
}

// The sound file's element reads its location as a printf format; a path is
// still the one file it names, whatever it holds, and that file loops.
// Decoys lie where the path read as a format would lead.
TEST(LiveFile, PathsWithPercentSignsOpenExactlyThatFileAndLoop) {
  // A decoy bears the name the format would expand to: p%d.wav with index 0 gives p0.wav, and
  // p%%.wav gives p%.wav. The last two names have no extension, so their type is stated.
  const struct {
    std::string name;
    int32_t type;
    std::vector<std::string> decoys;
  } cases[] = {
      {"p%s%s%s%s%s.wav", cCaptureAudioFileSrc::kTypeByExtension, {}},
      {"p%n.wav", cCaptureAudioFileSrc::kTypeByExtension, {}},
      {"p%d.wav", cCaptureAudioFileSrc::kTypeByExtension, {"p0.wav"}},
      {"p%%.wav", cCaptureAudioFileSrc::kTypeByExtension, {"p%.wav"}},
      {"50% louder", cCaptureAudioFileSrc::kTypeWav, {}},
      {"tone%", cCaptureAudioFileSrc::kTypeWav, {}},
  };
  // The rate tells the files apart: the right one plays at 32000 and every decoy at 8000, so the
  // caps show which was opened.
  const std::string sound = qortest::wavFile(32000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so one case's decoys cannot be found by another.
    qortest::TempDir dir;
    dir.write(c.name, sound);
    for (const std::string& decoy : c.decoys) dir.write(decoy, qortest::wavFile(8000));
    // The byte goal keeps runLive going after the fifth buffer: a file of 1000 bytes must bring
    // 4000 to the sink.
    const LiveResult run =
        runLive(cCaptureAudioFileSrc(dir.file(c.name), c.type).getDescription(), "audio", 4 * sound.size());
    EXPECT_TRUE(run.playing);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(holds(run.captureCaps, "rate=(int)32000")) << run.captureCaps;
    // Four times the file: it was read again and again.
    EXPECT_GE(run.bytes, 4 * sound.size());
  }
}

TEST_F(Live, BadMonitorWindowAndDeviceClassify) {
  auto monitor = [](int32_t index, const char* api) {
    cCaptureVideoDesktopSrc source;
    source.setMonitorIndex(index);
    source.setCaptureApi(api);
    return source.getDescription();
  };
  // The same message serves monitors and windows. A window case reports monitor-index -1 and must
  // classify as InvalidWindow, while an index such as 7 must become InvalidScreenIndex.
  const std::string prepare = "Failed to prepare capture object with given configuration, monitor-index: ";
  // With two monitors the valid indices are 0 and 1, so 2 is the first past the end. The value -1
  // stands for the primary monitor, which makes -2 the first bad one below.
  const struct {
    const char* what;
    std::string branch;
    QorStatus status;
    std::string error;
  } cases[] = {
      {"monitor 7, dxgi", monitor(7, "dxgi"), status::InvalidScreenIndex, prepare + "7"},
      {"monitor 2 of two, wgc", monitor(2, "wgc"), status::InvalidScreenIndex, prepare + "2"},
      {"monitor -2, gdi", monitor(-2, "gdi"), status::InvalidScreenIndex, prepare + "-2"},
      {"unmatched window title", makeWindowCaptureSourceByName("Slide 9", false, 0)->getDescription(),
       status::InvalidWindow, prepare + "-1"},
      {"handle of no window, gdi", makeWindowCaptureSourceByHandle(12345, false, 2)->getDescription(),
       status::InvalidWindow, prepare + "-1"},
      {"window without a rectangle", makeWindowCaptureSourceByHandle(0x5002, false, 1)->getDescription(),
       status::InvalidWindow, prepare + "-1"},
      {"unknown camera", cCaptureVideoDeviceSrc("\\\\?\\usb#unknown").getDescription(), status::VideoCaptureError,
       "No video capture device found"},
      {"unknown sound device", cCaptureAudioDeviceSrc("{0.0.1.00000000}.{unknown}").getDescription(),
       status::AudioCaptureError, "Failed to open device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.branch);
    // Made anew for each case and before its pipeline, so a message found in it was logged during
    // this case.
    qortest::LogCapture log;
    qortest::TestLaunchPipeline pipeline(c.branch + " ! fakesink");
    // The bad values still parse, so building succeeds and the failure comes only with the start.
    ASSERT_TRUE(pipeline.buildPipeline());
    // The status must come back from the call and also stay in errorCode. Both are EXPECT, so a
    // mismatch still reaches stopPipeline.
    EXPECT_EQ(pipeline.startPipeline(true), c.status);
    EXPECT_EQ(pipeline.errorCode.load(), c.status);
    EXPECT_TRUE(log.contains("]: " + c.error)) << c.error;
    pipeline.stopPipeline();
  }
}

}  // namespace
