// The stand-in runtime fails where a careless caller would corrupt memory in
// the real one, and gives what its script says.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "QorNdiLoader.h"
#include "QorNdiRuntime.h"

namespace {

namespace ndi = korr::qor::platform::ndi;
using namespace std::chrono_literals;

// Each sender made here has the same address, and no steps until the test adds them. A test that
// tells senders apart by address must overwrite the field, as ReceiversConnectByAddress does.
ndi::Sender unpacedSender(const std::string& name) {
  ndi::Sender sender;
  sender.name = name;
  sender.url = "10.0.0.1:5961";
  sender.paced = false;
  return sender;
}

// A clock that moves only when the runtime waits, and then straight to the
// moment it waits for: what the runtime does when is exact, however slowly
// the machine runs the test.
class JumpingClock : public ndi::RuntimeClock {
 public:
  std::chrono::nanoseconds now() override { return time.load(); }
  void waitUntil(std::chrono::nanoseconds deadline) override {
    std::chrono::nanoseconds current = time.load();
    // Moves the clock only forwards. A failed exchange reloads current, so if another thread has
    // already passed the deadline the loop ends and the later time stays. A deadline 60 ms ahead
    // moves the clock by exactly 60 ms; one already past leaves it alone.
    while (deadline > current && !time.compare_exchange_weak(current, deadline)) {}
  }

 private:
  std::atomic<std::chrono::nanoseconds> time{std::chrono::hours(1)};
};

// Five frames a second, 200 ms a frame.
ndi::Sender fiveFramesASecond(const std::string& name) {
  // The rate is 5 over the default divisor of 1, which gives the 200 ms. The step keeps its
  // default of -1 frames, so the sender never runs dry however many captures a test makes.
  ndi::Sender sender = unpacedSender(name);
  sender.paced = true;
  ndi::MediaStep step;
  step.rateN = 5;
  sender.video = {step};
  return sender;
}

// Gives each test a running runtime with one use counted, an empty script and a clock that jumps.
// Tests add their senders to that script or replace it, and must destroy the receivers and finders
// they make, because the runtime's state is shared by the whole process.
class NdiRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the script and before any receiver, because script times and waits
    // are measured on it. The empty script then removes senders left by an earlier test.
    ndi::setClock(clock);
    ndi::setScript({});
    // If this fails, the test body is skipped, so no test runs with a null table.
    ASSERT_TRUE(NDIlib_initialize());
    table = NDIlib_v4_load();
  }
  void TearDown() override {
    // Gives back the use taken in SetUp. A test that destroys this use itself must initialise
    // again before it ends, as InitialiseIsCountedAndAFailingOneMakesNoFinder does.
    NDIlib_destroy();
    ndi::setClock(nullptr);
  }

  // With the default null address the connection is made by name. The result is null when the
  // runtime refuses the settings; otherwise the caller has to destroy it through the table.
  QorNdiRecvInstance receiverFor(const char* name, int colorFormat = QOR_NDI_COLOR_FASTEST,
                                 int bandwidth = QOR_NDI_BANDWIDTH_HIGHEST, const char* url = nullptr) {
    // Zeroed first, so that the fields not set below, the receiver's name and allowVideoFields,
    // are null and false instead of stray values.
    QorNdiRecvSettings settings{};
    settings.source.name = name;
    settings.source.urlAddress = url;
    settings.colorFormat = colorFormat;
    settings.bandwidth = bandwidth;
    return table->recv_create_v3(&settings);
  }

  const NDIlib_v4* table = nullptr;
  // Shared with the runtime by setClock. The fixture keeps its own pointer so that tests can read
  // the time and check how long a wait lasted.
  std::shared_ptr<JumpingClock> clock = std::make_shared<JumpingClock>();
};

TEST_F(NdiRuntime, TheLoadedLibraryIsTheLinkedOne) {
  void* library = korr::qor::platform::loadLibrary(korr::qor::platform::ndiRuntimeLibraryPath(QOR_NDI_RUNTIME_DIR));
  ASSERT_NE(library, nullptr);
  auto load = reinterpret_cast<QorNdiLoadEntry>(korr::qor::platform::findLibraryEntry(library, "NDIlib_v4_load"));
  ASSERT_NE(load, nullptr);
  // The same table address shows that loading by path reached the library already linked. A second
  // copy would have a table at another address and a script of its own, so senders set by a test
  // would not be seen through it.
  EXPECT_EQ(load(), table);
  korr::qor::platform::unloadLibrary(library);
}

TEST_F(NdiRuntime, InitialiseIsCountedAndAFailingOneMakesNoFinder) {
  // Compared with the count found at the start, so the first part holds whatever number of uses
  // the fixture brings.
  const int before = korr::qor::platform::ndiRuntimeUsers();
  ASSERT_TRUE(table->initialize());
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), before + 1);
  table->destroy();
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), before);

  // Brings the count to zero, so that the failing initialise below is the only one tried and
  // nothing keeps the runtime usable for the finder and the receiver.
  NDIlib_destroy();  // this fixture's own use
  ndi::Script failing;
  failing.initialize = false;
  ndi::setScript(failing);
  EXPECT_FALSE(NDIlib_initialize());
  EXPECT_EQ(NDIlib_find_create_v2(nullptr), nullptr);
  EXPECT_EQ(receiverFor("x"), nullptr);
  NDIlib_destroy();  // must not go below zero
  EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), 0);
  // The default script allows initialising again. The new use is the one TearDown gives back.
  ndi::setScript({});
  ASSERT_TRUE(NDIlib_initialize());
}

// B comes a second after the script, A goes a second later. A wait without
// a change lasts its time-out; one with a change ends at the change.
TEST_F(NdiRuntime, FinderSeesSendersAppearAndVanish) {
  ndi::Script script;
  ndi::Sender a = unpacedSender("A (one)");
  a.vanishMs = 2000;
  ndi::Sender b = unpacedSender("B (two)");
  b.appearMs = 1000;
  script.senders = {a, b};
  ndi::setScript(script);
  // Setting a script does not move the jumping clock, so this is the moment from which the appear
  // and vanish times count.
  const auto scripted = clock->now();
  QorNdiFinderInstance finder = NDIlib_find_create_v2(nullptr);
  ASSERT_NE(finder, nullptr);
  uint32_t count = 0;
  // A is there from the start, and a new finder reports it as a change even with a time-out of
  // zero.
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 0));
  const QorNdiSource* sources = NDIlib_find_get_current_sources(finder, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(sources[0].name, "A (one)");
  EXPECT_STREQ(sources[0].urlAddress, "10.0.0.1:5961");
  EXPECT_FALSE(NDIlib_find_wait_for_sources(finder, 20));  // nothing changed yet
  EXPECT_EQ(clock->now() - scripted, 20ms);

  // Woken by the change, not the time-out of 20 s.
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 20000));  // B appears
  // The clock had reached 20 ms, so the time-out would have ended at 20020 ms. Reading 1000 ms
  // shows that the wait stopped when B appeared.
  EXPECT_EQ(clock->now() - scripted, 1000ms);
  NDIlib_find_get_current_sources(finder, &count);
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(NDIlib_find_wait_for_sources(finder, 20000));  // A vanishes
  EXPECT_EQ(clock->now() - scripted, 2000ms);
  // The list is fetched again after the change instead of reading on through the pointer from the
  // first call.
  sources = NDIlib_find_get_current_sources(finder, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(sources[0].name, "B (two)");
  NDIlib_find_destroy(finder);
}

TEST_F(NdiRuntime, CaptureWaitsAtMostItsTimeOutAndPacesFrames) {
  // A receiver is made even though the script has no such sender; its captures then just time out.
  QorNdiRecvInstance nobody = receiverFor("NOBODY (x)");
  QorNdiVideoFrame video{};
  auto start = clock->now();
  EXPECT_EQ(table->recv_capture_v2(nobody, &video, nullptr, nullptr, 60), QOR_NDI_FRAME_NONE);
  EXPECT_EQ(clock->now() - start, 60ms);
  table->recv_destroy(nobody);

  // Five frames a second, each at its time.
  ndi::addSender(fiveFramesASecond("CAM (1)"));
  QorNdiRecvInstance receiver = receiverFor("CAM (1)");
  // Nothing moves the clock between making the receiver and this reading, so start is also the
  // moment of the connection from which the frames are paced.
  start = clock->now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 10000), QOR_NDI_FRAME_VIDEO);
    EXPECT_EQ(clock->now() - start, i * 200ms);
    // The sender's clock starts at 36000 s, given in units of 100 ns, and not at the runtime
    // clock's reading. Each frame adds 2000000 units, or 200 ms, so frame 3 carries the start plus
    // 6000000.
    EXPECT_EQ(video.timecode, 36000LL * 10000000 + i * 2000000LL);
    table->recv_free_video_v2(receiver, &video);
  }
  QorNdiRecvPerformance total{}, dropped{};
  table->recv_get_performance(receiver, &total, &dropped);
  EXPECT_EQ(total.videoFrames, 4);
  // Each frame is taken when it falls due, so the receiver never lags far enough to lose one.
  EXPECT_EQ(dropped.videoFrames, 0);
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, GapsAndFormatStepsFollowTheScript) {
  ndi::Sender sender = unpacedSender("CAM (2)");
  ndi::MediaStep first;
  first.frames = 1;
  ndi::MediaStep gap;
  gap.gapMs = 120;
  // With alpha the picture comes as BGRA, without as UYVY.
  ndi::MediaStep second;
  second.fourCC = "UYVA";
  second.width = 64;
  second.height = 16;
  second.metadata = "<x/>";
  sender.video = {first, gap, second};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("CAM (2)", QOR_NDI_COLOR_UYVY_BGRA);
  QorNdiVideoFrame video{};
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
  EXPECT_EQ(video.fourCC, QOR_NDI_FOURCC('U', 'Y', 'V', 'Y'));
  // 320 pixels at 2 bytes each, as the step keeps its default width and sets no stride.
  EXPECT_EQ(video.lineStride, 640);
  table->recv_free_video_v2(receiver, &video);
  // The first frame was there at once, so the clock has not moved since and the gap is measured
  // from its true start.
  const auto gapStart = clock->now();
  EXPECT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 30), QOR_NDI_FRAME_NONE);  // in the gap
  // The capture before used up 30 ms of the gap, so this one waits the other 90 ms. A wait that
  // times out neither restarts nor shortens the gap.
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 1000), QOR_NDI_FRAME_VIDEO);
  EXPECT_EQ(clock->now() - gapStart, 120ms);
  EXPECT_EQ(video.fourCC, QOR_NDI_FOURCC('B', 'G', 'R', 'A'));
  // 64 pixels at 4 bytes each, since the UYVA picture is delivered as BGRA.
  EXPECT_EQ(video.lineStride, 256);
  EXPECT_STREQ(video.metadata, "<x/>");
  EXPECT_EQ(video.data[3 * 256 + 5], ndi::videoPatternByte(1, 0, 3, 5));
  // The sender's clock ran on through the gap.
  EXPECT_EQ(video.timecode - 36000LL * 10000000, 333333 + 1200000);
  table->recv_free_video_v2(receiver, &video);
  EXPECT_EQ(ndi::outstandingFrames(), 0);
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, AudioConvertsToInterleaved16Bit) {
  ndi::Sender sender = unpacedSender("MIC (1)");
  ndi::MediaStep step;
  step.channels = 3;
  step.samples = 100;
  sender.audio = {step};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("MIC (1)");
  for (int frame = 0; frame < 2; ++frame) {
    QorNdiAudioFrame audio{};
    ASSERT_EQ(table->recv_capture_v2(receiver, nullptr, &audio, nullptr, 100), QOR_NDI_FRAME_AUDIO);
    // The caller provides the buffer, and it must hold samples times channels values, here 100 x 3
    // = 300.
    std::vector<int16_t> out(300);
    QorNdiAudioInterleaved16 interleaved{};
    interleaved.data = out.data();
    table->util_audio_to_interleaved_16s_v2(&audio, &interleaved);
    EXPECT_EQ(interleaved.channels, 3);
    EXPECT_EQ(interleaved.samples, 100);
    // Interleaved, sample s of channel c lies at s * 3 + c. The pattern counts samples from the
    // connection, so sample 5 of the second frame is compared with pattern sample 105; a generator
    // that restarted with each frame would fail here.
    for (int s = 0; s < 100; ++s)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out[s * 3 + c], ndi::audioPatternSample(frame * 100 + s, c));
    table->recv_free_audio_v2(receiver, &audio);
  }
  table->recv_destroy(receiver);
}

TEST_F(NdiRuntime, DestroyReclaimsFramesStillHeld) {
  ndi::Sender sender = unpacedSender("CAM (3)");
  sender.video = {ndi::MediaStep{}};
  ndi::addSender(sender);
  QorNdiRecvInstance receiver = receiverFor("CAM (3)");
  QorNdiVideoFrame video{};
  ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
  // The count of reclaimed frames runs on through the whole process, so only its growth is
  // checked. The frame captured above is left unfreed on purpose.
  const int before = ndi::reclaimedFrames();
  testing::internal::CaptureStderr();
  table->recv_destroy(receiver);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ndi::reclaimedFrames(), before + 1);
  EXPECT_EQ(ndi::outstandingFrames(), 0);
  EXPECT_NE(said.find("destroyed with 1 frame(s) not freed"), std::string::npos) << said;
}

struct ColourCase {
  const char* native;
  int colorFormat;
  const char* delivered;
  // Used only when the layout changes on delivery. Otherwise the sender's own stride of 500 is
  // expected.
  int lineStride;  // of a 64 pixel wide picture
};

// GoogleTest finds this overload by the argument's namespace. It makes the trace of a failing case
// read like "P216 as 101" instead of a dump of the struct's bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.native << " as " << c.colorFormat; }

// What a receiver asks for is what it gets, converted from the sender's own
// layout as a runtime converts.
TEST_F(NdiRuntime, PicturesComeInTheColourFormatAskedFor) {
  // The pairs cover layouts with and without alpha, and 16-bit pictures both kept and reduced. The
  // last row has a FourCC outside the runtime's layouts, which must pass through unchanged.
  const ColourCase cases[] = {
      {"UYVY", QOR_NDI_COLOR_FASTEST, "UYVY", 128},   {"BGRX", QOR_NDI_COLOR_FASTEST, "UYVY", 128},
      {"RGBA", QOR_NDI_COLOR_FASTEST, "UYVA", 128},   {"P216", QOR_NDI_COLOR_FASTEST, "UYVY", 128},
      {"P216", QOR_NDI_COLOR_BEST, "P216", 128},      {"PA16", QOR_NDI_COLOR_BEST, "PA16", 128},
      {"BGRX", QOR_NDI_COLOR_BEST, "UYVY", 128},      {"UYVY", QOR_NDI_COLOR_BGRX_BGRA, "BGRX", 256},
      {"UYVA", QOR_NDI_COLOR_BGRX_BGRA, "BGRA", 256}, {"UYVY", QOR_NDI_COLOR_UYVY_BGRA, "UYVY", 128},
      {"PA16", QOR_NDI_COLOR_UYVY_BGRA, "BGRA", 256}, {"BGRX", QOR_NDI_COLOR_RGBX_RGBA, "RGBX", 256},
      {"BGRA", QOR_NDI_COLOR_RGBX_RGBA, "RGBA", 256}, {"RGBX", QOR_NDI_COLOR_UYVY_RGBA, "UYVY", 128},
      {"BGRA", QOR_NDI_COLOR_UYVY_RGBA, "RGBA", 256}, {"NV12", QOR_NDI_COLOR_FASTEST, "NV12", 128},
  };
  ndi::Sender sender = unpacedSender("CAM (5)");
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    ndi::MediaStep step;
    step.fourCC = c.native;
    step.width = 64;
    step.height = 8;
    step.stride = 500;  // the sender's own line length, kept only for its own layout
    sender.video = {step};
    // Replaces the whole script, so that only the current case's sender exists. With addSender,
    // senders of the same name would pile up, and the receiver connects by name.
    ndi::setScript({.senders = {sender}});
    QorNdiRecvInstance receiver = receiverFor("CAM (5)", c.colorFormat);
    ASSERT_NE(receiver, nullptr);
    QorNdiVideoFrame video{};
    ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
    EXPECT_EQ(video.fourCC, QOR_NDI_FOURCC(c.delivered[0], c.delivered[1], c.delivered[2], c.delivered[3]));
    // UYVY delivered as UYVY keeps the sender's 500 bytes, while BGRX delivered as UYVY is written
    // anew with 64 x 2 = 128.
    EXPECT_EQ(video.lineStride, std::string(c.native) == c.delivered ? 500 : c.lineStride);
    EXPECT_EQ(ndi::deliveredFourCC(c.native, c.colorFormat), c.delivered);
    table->recv_free_video_v2(receiver, &video);
    table->recv_destroy(receiver);
  }
}

// A runtime that cannot give what was asked for says so instead of streaming
// something else; the receiver's settings are there for tests to read.
TEST_F(NdiRuntime, ReceiverSettingsAreKeptOrTheReceiverRefused) {
  testing::internal::CaptureStderr();
  // The bandwidth is left at receiverFor's default of 100, which is the number expected in the
  // message below.
  EXPECT_EQ(receiverFor("CAM (6)", 7), nullptr);
  EXPECT_EQ(receiverFor("CAM (6)", QOR_NDI_COLOR_BEST, 55), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("no receiver for colour format 7 and bandwidth 100"), std::string::npos) << said;
  EXPECT_NE(said.find("no receiver for colour format 101 and bandwidth 55"), std::string::npos) << said;
  EXPECT_EQ(ndi::liveReceivers(), 0);
  EXPECT_EQ(ndi::deliveredFourCC("UYVY", 7), "");

  QorNdiRecvSettings settings{};
  settings.source = {"CAM (6)", "192.0.2.9:5961"};
  settings.colorFormat = QOR_NDI_COLOR_UYVY_RGBA;
  settings.bandwidth = QOR_NDI_BANDWIDTH_LOWEST;
  settings.allowVideoFields = true;
  settings.name = "probe";
  QorNdiRecvInstance first = table->recv_create_v3(&settings);
  QorNdiRecvInstance second = receiverFor("CAM (7)", QOR_NDI_COLOR_BEST, QOR_NDI_BANDWIDTH_AUDIO_ONLY);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const QorNdiSource other = {"CAM (8)", "192.0.2.9:5962"};
  // Connecting changes only the source. The colour format and bandwidth checked below are still
  // those the receiver was made with.
  table->recv_connect(second, &other);
  const std::vector<ndi::ReceiverSettings> alive = ndi::receiverSettings();
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_EQ(alive[0].sourceName, "CAM (6)");
  EXPECT_EQ(alive[0].sourceUrl, "192.0.2.9:5961");
  EXPECT_EQ(alive[0].colorFormat, QOR_NDI_COLOR_UYVY_RGBA);
  EXPECT_EQ(alive[0].bandwidth, QOR_NDI_BANDWIDTH_LOWEST);
  EXPECT_TRUE(alive[0].allowVideoFields);
  EXPECT_EQ(alive[0].name, "probe");
  EXPECT_EQ(alive[1].sourceName, "CAM (8)");
  EXPECT_EQ(alive[1].sourceUrl, "192.0.2.9:5962");
  EXPECT_EQ(alive[1].colorFormat, QOR_NDI_COLOR_BEST);
  EXPECT_EQ(alive[1].bandwidth, QOR_NDI_BANDWIDTH_AUDIO_ONLY);
  table->recv_destroy(first);
  table->recv_destroy(second);
}

// Two senders of one name: the address decides whose frames arrive; without
// one the name does. An audio-only receiver gets no picture.
TEST_F(NdiRuntime, ReceiversConnectByAddress) {
  ndi::Sender a = unpacedSender("HOST (Cam)");
  a.url = "192.0.2.1:5961";
  ndi::MediaStep small;
  small.width = 32;
  a.video = {small};
  a.audio = {ndi::MediaStep{}};
  // Copies the name and the audio step too, so the address and the picture width are all that
  // differ. The width then tells whose frame arrived.
  ndi::Sender b = a;
  b.url = "192.0.2.2:5961";
  b.video[0].width = 48;
  ndi::setScript({.senders = {a, b}});
  struct Case {
    const char* url;
    int width;
  };
  // Without an address both senders match by name, and the width of 32 shows that the first one in
  // the script is taken.
  for (const Case& c : {Case{"192.0.2.2:5961", 48}, Case{"192.0.2.1:5961", 32}, Case{nullptr, 32}}) {
    SCOPED_TRACE(c.url ? c.url : "no address");
    QorNdiRecvInstance receiver = receiverFor("HOST (Cam)", QOR_NDI_COLOR_FASTEST, QOR_NDI_BANDWIDTH_HIGHEST, c.url);
    QorNdiVideoFrame video{};
    ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100), QOR_NDI_FRAME_VIDEO);
    EXPECT_EQ(video.width, c.width);
    table->recv_free_video_v2(receiver, &video);
    table->recv_destroy(receiver);
  }
  QorNdiRecvInstance listener =
      receiverFor("HOST (Cam)", QOR_NDI_COLOR_FASTEST, QOR_NDI_BANDWIDTH_AUDIO_ONLY, "192.0.2.2:5961");
  QorNdiVideoFrame video{};
  QorNdiAudioFrame audio{};
  // The sender is unpaced and has a picture step, so a receiver of full bandwidth would get a
  // frame at once. Here the whole time-out has to pass.
  EXPECT_EQ(table->recv_capture_v2(listener, &video, nullptr, nullptr, 50), QOR_NDI_FRAME_NONE);
  ASSERT_EQ(table->recv_capture_v2(listener, &video, &audio, nullptr, 100), QOR_NDI_FRAME_AUDIO);
  table->recv_free_audio_v2(listener, &audio);
  table->recv_destroy(listener);
}

// Without a clock of its own the runtime keeps the steady clock's time: a
// wait lasts its time-out and paced frames come no sooner than their time.
TEST_F(NdiRuntime, WithoutAClockOfItsOwnTheSteadyClockPaces) {
  // Takes the place of the fixture's clock before any receiver is made. From here the waits take
  // real time, so the test checks only lower bounds: a busy machine may make them longer.
  ndi::setClock(nullptr);
  QorNdiRecvInstance nobody = receiverFor("NOBODY (x)");
  QorNdiVideoFrame video{};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(table->recv_capture_v2(nobody, &video, nullptr, nullptr, 60), QOR_NDI_FRAME_NONE);
  // Leaves 5 ms of tolerance below the time-out of 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 55ms);
  table->recv_destroy(nobody);

  ndi::addSender(fiveFramesASecond("CAM (9)"));
  QorNdiRecvInstance receiver = receiverFor("CAM (9)");
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(table->recv_capture_v2(receiver, &video, nullptr, nullptr, 10000), QOR_NDI_FRAME_VIDEO);
    table->recv_free_video_v2(receiver, &video);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);  // frames 1 to 3 came at their time
  table->recv_destroy(receiver);
}

using NdiRuntimeDeathTest = NdiRuntime;

TEST_F(NdiRuntimeDeathTest, MisusedFramesAbort) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // death statement, so SetUp and the sender are built again there. It has to be set before the
  // first EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ndi::Sender sender = unpacedSender("CAM (4)");
  sender.video = {ndi::MediaStep{}};
  ndi::addSender(sender);
  // The statement runs in a child process, so the receivers made in these blocks never exist in
  // the parent and need no destroy there. The text must match what the child writes to standard
  // error.
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        QorNdiVideoFrame video{};
        table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100);
        table->recv_free_video_v2(receiver, &video);
        table->recv_free_video_v2(receiver, &video);
      },
      "frame freed twice");
  // Both receivers are connected to the same sender, so the frame is refused for the receiver it
  // is returned to and not for its source.
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        QorNdiRecvInstance other = receiverFor("CAM (4)");
        QorNdiVideoFrame video{};
        table->recv_capture_v2(receiver, &video, nullptr, nullptr, 100);
        table->recv_free_video_v2(other, &video);
      },
      "another receiver");
  EXPECT_DEATH(
      {
        QorNdiRecvInstance receiver = receiverFor("CAM (4)");
        table->recv_destroy(receiver);
        QorNdiRecvQueue queue{};
        table->recv_get_queue(receiver, &queue);
      },
      "does not exist");
}

TEST(NdiRuntimeScript, JsonFormReadsEveryField) {
  // The js delimiter is needed because the text contains a closing bracket followed by a quote, in
  // "H (S)", which would end a plain raw string. Each value differs from the field's default, so a
  // key the parser skipped would show up below.
  const ndi::Script script = ndi::parseScript(R"js({
    "initialize": false, "version": "abc",
    "senders": [{"name": "H (S)", "url": "u", "appear_ms": 5, "vanish_ms": 9, "paced": false,
                 "video": [{"fourcc": "P216", "width": 32, "height": 18, "rate": "30000/1001", "frames": 3,
                            "stride": 80, "metadata": "<m/>", "timecode": false}, {"gap_ms": 40}],
                 "audio": [{"sample_rate": 44100, "channels": 6, "samples": 512, "timestamp": false}]}]})js");
  EXPECT_FALSE(script.initialize);
  EXPECT_EQ(script.version, "abc");
  ASSERT_EQ(script.senders.size(), 1u);
  const ndi::Sender& s = script.senders[0];
  EXPECT_EQ(s.url, "u");
  EXPECT_EQ(s.appearMs, 5);
  EXPECT_EQ(s.vanishMs, 9);
  EXPECT_FALSE(s.paced);
  ASSERT_EQ(s.video.size(), 2u);
  EXPECT_EQ(s.video[0].fourCC, "P216");
  // The rate is given as the text "30000/1001" and must be split into its two parts, not turned
  // into a rounded number.
  EXPECT_EQ(s.video[0].rateN, 30000);
  EXPECT_EQ(s.video[0].rateD, 1001);
  EXPECT_EQ(s.video[0].frames, 3);
  EXPECT_EQ(s.video[0].stride, 80);
  EXPECT_EQ(s.video[0].metadata, "<m/>");
  EXPECT_FALSE(s.video[0].timecode);
  EXPECT_EQ(s.video[1].gapMs, 40);
  ASSERT_EQ(s.audio.size(), 1u);
  EXPECT_EQ(s.audio[0].sampleRate, 44100);
  EXPECT_EQ(s.audio[0].channels, 6);
  EXPECT_EQ(s.audio[0].samples, 512);
  EXPECT_FALSE(s.audio[0].timestamp);
  // A sender without any field is an error, not a sender made of defaults.
  EXPECT_THROW(ndi::parseScript("{\"senders\": [{}]}"), std::exception);
}

}  // namespace
