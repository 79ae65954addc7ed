// zemndivideosrc against the stand-in runtime's scripted senders, in real
// pipelines ending in an appsink, and, where what is judged is when the
// element pushes what, alone in a harness on a test clock.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

#include "NdiTestSupport.h"
#include "qortest/EnvGuard.h"
#include "qortest/Process.h"
#include "zemndiutil.h"
#include "zemndivideosrc.h"

namespace {

using namespace nditest;
using namespace std::chrono_literals;

const std::string kSink = " ! appsink name=sink sync=false max-buffers=4";

std::string videoSrc(const std::string& name, const std::string& more = "") {
  return "zemndivideosrc name=src timeout=300 connect-timeout=2000 ndi-name=\"" + name + "\" " + more + kSink;
}

// The start must not wait for a first frame in a harness: nothing moves
// the clock meanwhile.
std::string harnessSrc(const std::string& name, const std::string& more = "") {
  return "zemndivideosrc timeout=0 ndi-name=\"" + name + "\" " + more;
}

GstVideoInfo infoOf(GstCaps* caps) {
  GstVideoInfo info;
  gst_video_info_init(&info);
  EXPECT_TRUE(caps && gst_video_info_from_caps(&info, caps));
  return info;
}
GstVideoInfo infoOf(const gst::SampleRef& sample) { return infoOf(gst_sample_get_caps(sample.get())); }
GstVideoInfo infoOf(const qortest::Pulled& pulled) { return infoOf(pulled.caps.get()); }

// Which frame of the sender a buffer of a byte format shows.
int64_t frameIndexOf(const guint8* data) {
  for (int64_t f = 0; f < 256; ++f)
    if (data[0] == ndi::videoPatternByte(f, 0, 0, 0) && data[1] == ndi::videoPatternByte(f, 0, 0, 1)) return f;
  return -1;
}

// Which frame of the sender a buffer of a byte format shows.
int64_t frameIndexOf(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return -1;
  const int64_t frame = map.size >= 2 ? frameIndexOf(map.data) : -1;
  gst_buffer_unmap(buffer, &map);
  return frame;
}

// Every line of a byte-format picture holds the sender's bytes.
void expectPicture(GstBuffer* buffer, const GstVideoInfo& info, int lineBytes) {
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  EXPECT_EQ(map.size, GST_VIDEO_INFO_SIZE(&info));
  const int64_t frame = frameIndexOf(map.data);
  ASSERT_GE(frame, 0);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&info); ++y)
    for (int b = 0; b < lineBytes; ++b)
      ASSERT_EQ(map.data[y * stride + b], ndi::videoPatternByte(frame, 0, y, b)) << "line " << y << " byte " << b;
  gst_buffer_unmap(buffer, &map);
}
void expectPicture(const gst::SampleRef& sample, int lineBytes) {
  expectPicture(gst_sample_get_buffer(sample.get()), infoOf(sample), lineBytes);
}
void expectPicture(const qortest::Pulled& pulled, int lineBytes) {
  expectPicture(pulled.get(), infoOf(pulled), lineBytes);
}

using NdiVideoSrc = NdiElementTest;

struct FourCCCase {
  const char* fourCC;       // the sender's own
  const char* colorFormat;  // what the element asks the runtime for
  int colorFormatValue;
  const char* format;  // what the element pushes
};

void PrintTo(const FourCCCase& c, std::ostream* os) { *os << c.fourCC << " as " << c.colorFormat; }

// Every FourCC the runtime delivers, reached through the colour format the
// element asks for.
TEST_F(NdiVideoSrc, CapsForEachFourCC) {
  const FourCCCase cases[] = {
      {"UYVY", "fastest", QOR_NDI_COLOR_FASTEST, "UYVY"},     {"UYVA", "fastest", QOR_NDI_COLOR_FASTEST, "UYVY"},
      {"BGRX", "fastest", QOR_NDI_COLOR_FASTEST, "UYVY"},     {"BGRA", "bgrx_bgra", QOR_NDI_COLOR_BGRX_BGRA, "BGRx"},
      {"UYVY", "bgrx_bgra", QOR_NDI_COLOR_BGRX_BGRA, "BGRx"}, {"UYVA", "uyvy_bgra", QOR_NDI_COLOR_UYVY_BGRA, "BGRx"},
      {"RGBA", "rgbx_rgba", QOR_NDI_COLOR_RGBX_RGBA, "RGBx"}, {"BGRX", "rgbx_rgba", QOR_NDI_COLOR_RGBX_RGBA, "RGBx"},
      {"BGRA", "uyvy_rgba", QOR_NDI_COLOR_UYVY_RGBA, "RGBx"}, {"RGBX", "uyvy_rgba", QOR_NDI_COLOR_UYVY_RGBA, "UYVY"},
      {"P216", "best", QOR_NDI_COLOR_BEST, "v216"},           {"PA16", "best", QOR_NDI_COLOR_BEST, "v216"},
      {"BGRX", "best", QOR_NDI_COLOR_BEST, "UYVY"},           {"P216", "fastest", QOR_NDI_COLOR_FASTEST, "UYVY"}};
  for (const FourCCCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c));
    ndi::Sender s = sender("HOST (Cam)");
    s.video = {video(c.fourCC, 64, 32, 25, 1)};
    senders({s});
    AppSinkPipeline p(videoSrc("HOST (Cam)", std::string("color-format=") + c.colorFormat));
    ASSERT_TRUE(p.play()) << testing::PrintToString(p.errors());
    const std::vector<ndi::ReceiverSettings> receivers = ndi::receiverSettings();
    ASSERT_EQ(receivers.size(), 1u);
    EXPECT_EQ(receivers[0].colorFormat, c.colorFormatValue);
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    EXPECT_STREQ(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)), c.format);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 64);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 32);
    EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 25);
    EXPECT_EQ(GST_BUFFER_DURATION(gst_sample_get_buffer(sample.get())), 40 * GST_MSECOND);
    if (std::string(c.format) != "v216") expectPicture(sample, std::string(c.format) == "UYVY" ? 128 : 256);
  }
}

TEST_F(NdiVideoSrc, UnsupportedFourCCFailsTheStart) {
  ndi::Sender s = sender("HOST (Cam)");
  s.video = {video("NV12", 64, 32)};
  senders({s});
  AppSinkPipeline p(videoSrc("HOST (Cam)"));
  EXPECT_FALSE(p.play());
  EXPECT_TRUE(contains(p.errors(), "Video format not supported"));
}

// The sender's first picture comes after the start: the element pushes the
// stand-in picture, again once a frame duration, until the sender's first
// picture is due, then renegotiates to the sender's format.
TEST_F(NdiVideoSrc, SyntheticFirstFrameThenRenegotiationToTheRealFormat) {
  ndi::Sender s = sender("HOST (Late)", true);
  s.video = {gap(600), video("BGRX", 96, 48, 25, 1)};
  senders({s});
  NdiHarness h(harnessSrc("HOST (Late)", "color-format=bgrx_bgra"));
  ASSERT_TRUE(h->play());
  qortest::Pulled first = h->pull();
  ASSERT_TRUE(first);
  GstVideoInfo info = infoOf(first);
  EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_UYVY);
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 1920);
  EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 1080);
  EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 30000);
  EXPECT_EQ(GST_VIDEO_INFO_FPS_D(&info), 1001);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(first.get(), &map, GST_MAP_READ));
  EXPECT_EQ(map.size, 1920u * 1080 * 2);
  const std::vector<guint8> black(map.size, 0);
  EXPECT_EQ(std::memcmp(map.data, black.data(), map.size), 0);
  gst_buffer_unmap(first.get(), &map);

  // 33 ms a stand-in picture (the capture's time-out at 30000/1001).
  constexpr GstClockTime kWait = 33 * GST_MSECOND;
  EXPECT_EQ(GST_BUFFER_PTS(first.get()), kWait);
  GstClockTime last = GST_BUFFER_PTS(first.get());
  qortest::Pulled real;
  for (int i = 0; i < 40 && !real; ++i) {
    qortest::Pulled pulled = h->pull();
    ASSERT_TRUE(pulled);
    const GstClockTime pts = GST_BUFFER_PTS(pulled.get());
    info = infoOf(pulled);
    if (GST_VIDEO_INFO_WIDTH(&info) == 96) {
      real = std::move(pulled);
    } else {
      ASSERT_EQ(GST_VIDEO_INFO_WIDTH(&info), 1920);
      ASSERT_LE(pts, 600 * GST_MSECOND) << "the stand-in picture after the sender's first one";
      // The one that goes while the sender's first picture waits for the
      // renegotiation is stamped when that picture came.
      ASSERT_EQ(pts, std::min(last + kWait, GstClockTime(600 * GST_MSECOND)));
    }
    last = pts;
  }
  ASSERT_TRUE(real);
  EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
  EXPECT_EQ(GST_VIDEO_INFO_FPS_N(&info), 25);
  // The sender's second picture, 40 ms after its first: the first one was
  // held while the caps changed.
  EXPECT_EQ(GST_BUFFER_PTS(real.get()), 640 * GST_MSECOND);
  EXPECT_EQ(frameIndexOf(real.get()), 1);
  expectPicture(real, 96 * 4);
  EXPECT_TRUE(h->errors().empty());
}

TEST_F(NdiVideoSrc, FramesOfAnotherSizeRenegotiateWithoutOverflow) {
  // Three sizes in turn, and a stride wider than the line: each picture is
  // copied into a buffer of its own negotiated size.
  ndi::Sender s = sender("HOST (Sizes)");
  ndi::MediaStep wide = video("UYVY", 128, 64, 25, 1, 3);
  wide.stride = 300;
  s.video = {video("UYVY", 64, 32, 25, 1, 3), wide, video("UYVY", 32, 16, 25, 1)};
  senders({s});
  AppSinkPipeline p(videoSrc("HOST (Sizes)"));
  ASSERT_TRUE(p.play());
  std::vector<int> widths;
  for (int i = 0; i < 12; ++i) {
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    if (widths.empty() || widths.back() != GST_VIDEO_INFO_WIDTH(&info)) widths.push_back(GST_VIDEO_INFO_WIDTH(&info));
    expectPicture(sample, GST_VIDEO_INFO_WIDTH(&info) * 2);
  }
  EXPECT_EQ(widths, (std::vector<int>{64, 128, 32}));
}

TEST(NdiVideoCopy, FrameLargerOrSmallerThanTheTargetStaysInBounds) {
  GstVideoInfo target;
  gst_video_info_set_format(&target, GST_VIDEO_FORMAT_UYVY, 32, 8);
  for (const auto& [width, height, stride] : {std::tuple{64, 16, 160}, std::tuple{16, 4, 32}}) {
    SCOPED_TRACE(width);
    std::vector<uint8_t> frameData(size_t(stride) * height);
    for (size_t i = 0; i < frameData.size(); ++i) frameData[i] = uint8_t(i * 7);
    QorNdiVideoFrame frame{};
    frame.width = width;
    frame.height = height;
    frame.fourCC = QOR_NDI_FOURCC('U', 'Y', 'V', 'Y');
    frame.lineStride = stride;
    frame.data = frameData.data();
    // Exactly the target's size on the heap, so that a sanitizer sees a
    // write past it.
    std::vector<uint8_t> out(GST_VIDEO_INFO_SIZE(&target), 0xEE);
    ASSERT_TRUE(ndiutil_copy_video_frame(&frame, &target, out.data()));
    const int targetStride = GST_VIDEO_INFO_PLANE_STRIDE(&target, 0);
    const int lines = std::min(height, 8);
    const int length = std::min(stride, targetStride);
    for (int y = 0; y < 8; ++y)
      for (int b = 0; b < targetStride; ++b)
        ASSERT_EQ(out[y * targetStride + b], y < lines && b < length ? frameData[y * stride + b] : 0xEE)
            << y << "," << b;
  }
}

TEST_F(NdiVideoSrc, P216IsUnpackedToV216SampleBySample) {
  ndi::Sender s = sender("HOST (HDR)");
  s.video = {video("P216", 64, 16, 25, 1)};
  senders({s});
  AppSinkPipeline p(videoSrc("HOST (HDR)", "color-format=best"));
  ASSERT_TRUE(p.play());
  gst::SampleRef sample = p.pull();
  ASSERT_TRUE(sample);
  const GstVideoInfo info = infoOf(sample);
  ASSERT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_v216);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(gst_sample_get_buffer(sample.get()), &map, GST_MAP_READ));
  auto word = [&](size_t at) { return uint16_t(map.data[at] | (map.data[at + 1] << 8)); };
  int64_t frame = -1;
  for (int64_t f = 0; f < 256 && frame < 0; ++f)
    if (word(2) == ndi::videoPatternWord(f, 0, 0, 0)) frame = f;
  ASSERT_GE(frame, 0);
  const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  for (int y = 0; y < 16; ++y) {
    for (int s = 0; s < 64; ++s) {
      // U Y V Y: each 16-bit step of the chroma line, then of the luma line.
      ASSERT_EQ(word(y * stride + 4 * s), ndi::videoPatternWord(frame, 1, y, s)) << y << "," << s;
      ASSERT_EQ(word(y * stride + 4 * s + 2), ndi::videoPatternWord(frame, 0, y, s)) << y << "," << s;
    }
  }
  gst_buffer_unmap(gst_sample_get_buffer(sample.get()), &map);
}

struct ColourCase {
  const char* name;
  int width, height;
  const char* metadata;
  GstVideoColorPrimaries primaries;
  GstVideoTransferFunction transfer;
  GstVideoColorMatrix matrix;
};

TEST_F(NdiVideoSrc, ColorimetryFromSizeAndMetadata) {
  GstVideoInfo hd;
  gst_video_info_set_format(&hd, GST_VIDEO_FORMAT_UYVY, 1920, 1080);
  GstVideoInfo small;
  gst_video_info_set_format(&small, GST_VIDEO_FORMAT_UYVY, 64, 32);
  const ColourCase cases[] = {
      {"hd keeps its default", 1920, 1080, "", hd.colorimetry.primaries, hd.colorimetry.transfer,
       hd.colorimetry.matrix},
      {"uhd is bt2020", 3840, 2160, "", GST_VIDEO_COLOR_PRIMARIES_BT2020, GST_VIDEO_TRANSFER_BT2020_12,
       GST_VIDEO_COLOR_MATRIX_BT2020},
      {"metadata primaries and transfer", 64, 32, "<ndi_color_info_qor primaries=\"bt_709\" transfer=\"bt_2100_pq\" />",
       GST_VIDEO_COLOR_PRIMARIES_BT709, GST_VIDEO_TRANSFER_SMPTE2084, small.colorimetry.matrix},
      {"metadata matrix", 64, 32, "<x/><ndi_color_info matrix=\"bt_2100\" primaries=\"weird\"/>",
       small.colorimetry.primaries, small.colorimetry.transfer, GST_VIDEO_COLOR_MATRIX_BT2020},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.name);
    ndi::Sender s = sender("HOST (Colour)");
    ndi::MediaStep step = video("UYVY", c.width, c.height, 25, 1);
    step.metadata = c.metadata;
    s.video = {step};
    senders({s});
    AppSinkPipeline p(videoSrc("HOST (Colour)"));
    ASSERT_TRUE(p.play());
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_16_235);
    EXPECT_EQ(info.colorimetry.primaries, c.primaries);
    // The caps form of the transfer function may name a 10-bit twin.
    EXPECT_TRUE(gst_video_transfer_function_is_equivalent(info.colorimetry.transfer, 10, c.transfer, 10));
    EXPECT_EQ(info.colorimetry.matrix, c.matrix);
  }
}

// The sender's first picture comes after the start: the stand-in picture
// goes first, and the sender's pictures follow on the pipeline's clock in
// every mode, one a frame duration from the moment the sender's pictures
// came, instead of at a time of the sender's clock hours ahead.
TEST_F(NdiVideoSrc, LateFirstFrameInEveryTimestampMode) {
  for (const LateCase& c : lateFirstFrameCases(false)) {
    SCOPED_TRACE(testing::PrintToString(c));
    ndi::Sender s = sender(c.sender, true);
    s.video = {gap(600), video("UYVY", 64, 32, 25, 1)};
    senders({s});
    NdiHarness h(harnessSrc(c.sender, "timestamp-mode=" + std::string(c.mode)));
    ASSERT_TRUE(h->play());
    EXPECT_EQ(reinterpret_cast<ZEMNdiVideoSrc*>(h->element())->common.timestampMode, c.resolved);
    GstClockTime last = GST_CLOCK_TIME_NONE;
    int64_t lastFrame = 0;
    int real = 0;
    for (int i = 0; i < 40 && real < 10; ++i) {
      qortest::Pulled pulled = h->pull();
      ASSERT_TRUE(pulled) << "stalled after " << real << " of the sender's pictures";
      const GstClockTime pts = GST_BUFFER_PTS(pulled.get());
      ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
      if (GST_CLOCK_TIME_IS_VALID(last)) {
        ASSERT_GT(pts, last) << "buffer " << i;
      }
      last = pts;
      const GstVideoInfo info = infoOf(pulled);
      if (GST_VIDEO_INFO_WIDTH(&info) != 64) {
        ASSERT_EQ(real, 0) << "the stand-in picture after the sender's";
        continue;
      }
      // Each of the sender's pictures in turn (the first was held while the
      // caps changed), 40 ms apart from 640 ms on.
      const int64_t frame = frameIndexOf(pulled.get());
      ASSERT_EQ(frame, lastFrame + 1);
      ASSERT_EQ(pts, 600 * GST_MSECOND + GstClockTime(frame) * 40 * GST_MSECOND) << "picture " << frame;
      lastFrame = frame;
      ++real;
    }
    EXPECT_EQ(real, 10);
  }
}

// When the sender pauses, the last picture goes again, once a frame
// duration, stamped a frame duration after the one before, until the
// sender's next picture comes; in every mode.
TEST_F(NdiVideoSrc, LateFramesAreRepeatedWithGrowingTimes) {
  for (const char* mode : {"received-time", "timecode", "timestamp"}) {
    SCOPED_TRACE(mode);
    ndi::Sender s = sender("HOST (Gaps)", true);
    s.video = {video("BGRX", 32, 16, 25, 1, 4), gap(2000), video("BGRX", 32, 16, 25, 1)};
    senders({s});
    NdiHarness h(harnessSrc("HOST (Gaps)", "timestamp-mode=" + std::string(mode)));
    ASSERT_TRUE(h->play());
    std::vector<int64_t> frames;
    for (int i = 0; i < 56; ++i) {
      qortest::Pulled pulled = h->pull();
      ASSERT_TRUE(pulled) << "buffer " << i;
      // The start took the sender's first picture; each buffer follows the
      // one before by a frame duration, from the second picture's 40 ms on.
      ASSERT_EQ(GST_BUFFER_PTS(pulled.get()), GstClockTime(i + 1) * 40 * GST_MSECOND) << "buffer " << i;
      frames.push_back(frameIndexOf(pulled.get()));
    }
    // Pictures 1 to 3, picture 3 again through the 2 s of the gap (50 frame
    // durations), then the pictures after the gap.
    std::vector<int64_t> expected = {1, 2, 3};
    expected.insert(expected.end(), 50, 3);
    expected.insert(expected.end(), {4, 5, 6});
    EXPECT_EQ(frames, expected);
  }
}

TEST_F(NdiVideoSrc, FramesWithoutAUsableRateAreRefused) {
  ndi::Sender s = sender("HOST (Zero)");
  s.video = {video("UYVY", 64, 32, 0, 1, 2), video("UYVY", 64, 32, 25, 0, 2), video("UYVY", 64, 32, 25, 1, 5),
             video("UYVY", 64, 32, 0, 1, 3), video("UYVY", 64, 32, 25, 1)};
  senders({s});
  AppSinkPipeline p(videoSrc("HOST (Zero)"));
  ASSERT_TRUE(p.play());
  for (int i = 0; i < 12; ++i) {
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    ASSERT_EQ(GST_VIDEO_INFO_FPS_N(&info), 25);
    ASSERT_EQ(GST_VIDEO_INFO_FPS_D(&info), 1);
  }
  auto* src = reinterpret_cast<ZEMNdiVideoSrc*>(p.src());
  g_mutex_lock(&src->lock);
  EXPECT_EQ(src->refusedFrames, 7);
  g_mutex_unlock(&src->lock);
  EXPECT_TRUE(p.errors().empty());
}

TEST_F(NdiVideoSrc, AFormatChangeSeenBeforeAStopIsForgotten) {
  ndi::Sender s = sender("HOST (Switch)");
  s.video = {video("UYVY", 64, 32, 25, 1, 2), video("UYVY", 128, 64, 25, 1)};
  senders({s});
  AppSinkPipeline p(
      "zemndivideosrc name=src timeout=300 ndi-name=\"HOST (Switch)\" ! appsink name=sink sync=false "
      "max-buffers=1");
  ASSERT_TRUE(p.play());
  auto* src = reinterpret_cast<ZEMNdiVideoSrc*>(p.src());
  // The appsink holds one buffer and the streaming thread waits to push the
  // next, which carries the old format while the new one waits.
  bool pending = false;
  for (int i = 0; i < 400 && !pending; ++i) {
    g_mutex_lock(&src->lock);
    pending = src->reconfigure;
    g_mutex_unlock(&src->lock);
    if (!pending) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pending);
  p.stop();
  EXPECT_FALSE(src->reconfigure);

  s.video = {video("UYVY", 64, 32, 25, 1)};
  senders({s});
  ASSERT_TRUE(p.play());
  for (int i = 0; i < 3; ++i) {
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 64);
    expectPicture(sample, 128);
  }
}

// Two senders of one name on two machines: the element takes the last one
// the finder lists and the runtime connects to that one by its address.
TEST_F(NdiVideoSrc, TheSenderFoundIsTheOneConnected) {
  ndi::Sender first = sender("HOST (Twin)");
  first.url = "192.0.2.1:5961";
  first.video = {video("UYVY", 32, 16)};
  ndi::Sender second = sender("HOST (Twin)");
  second.url = "192.0.2.2:5961";
  second.video = {video("UYVY", 48, 16)};
  senders({first, second});
  AppSinkPipeline p(videoSrc("HOST (Twin)"));
  ASSERT_TRUE(p.play());
  gst::SampleRef sample = p.pull();
  ASSERT_TRUE(sample);
  const GstVideoInfo info = infoOf(sample);
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 48);
  const std::vector<ndi::ReceiverSettings> receivers = ndi::receiverSettings();
  ASSERT_EQ(receivers.size(), 1u);
  EXPECT_EQ(receivers[0].sourceName, "HOST (Twin)");
  EXPECT_EQ(receivers[0].sourceUrl, "192.0.2.2:5961");
}

struct SettingsCase {
  const char* properties;
  int colorFormat;
  int bandwidth;
  const char* name;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << (*c.properties ? c.properties : "defaults"); }

// What the element's properties ask of the runtime reaches its receiver.
TEST_F(NdiVideoSrc, ReceiverGetsTheElementsSettings) {
  ndi::Sender s = sender("HOST (Cam)");
  s.video = {video("UYVY", 64, 32)};
  senders({s});
  for (const SettingsCase& c :
       {SettingsCase{"", QOR_NDI_COLOR_FASTEST, QOR_NDI_BANDWIDTH_HIGHEST, "video_receiver"},
        SettingsCase{"color-format=uyvy_rgba bandwidth-mode=lowest receiver-ndi-name=\"Desk (Preview)\"",
                     QOR_NDI_COLOR_UYVY_RGBA, QOR_NDI_BANDWIDTH_LOWEST, "Desk (Preview)"}}) {
    SCOPED_TRACE(testing::PrintToString(c));
    AppSinkPipeline p(videoSrc("HOST (Cam)", c.properties));
    ASSERT_TRUE(p.play());
    ASSERT_TRUE(p.pull());
    const std::vector<ndi::ReceiverSettings> receivers = ndi::receiverSettings();
    ASSERT_EQ(receivers.size(), 1u);
    EXPECT_EQ(receivers[0].colorFormat, c.colorFormat);
    EXPECT_EQ(receivers[0].bandwidth, c.bandwidth);
    EXPECT_EQ(receivers[0].name, c.name);
    EXPECT_FALSE(receivers[0].allowVideoFields);
  }
}

TEST_F(NdiVideoSrc, SenderNamesMatchExactlyAndAMissingOneFailsTheStart) {
  ndi::Sender upper = sender("HOST (Cam)");
  upper.video = {video("UYVY", 64, 32)};
  ndi::Sender lower = sender("host (cam)");
  lower.video = {video("BGRX", 48, 16)};
  senders({upper, lower});
  {
    AppSinkPipeline p(videoSrc("host (cam)"));
    ASSERT_TRUE(p.play());
    gst::SampleRef sample = p.pull();
    ASSERT_TRUE(sample);
    const GstVideoInfo info = infoOf(sample);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 48);
  }
  AppSinkPipeline missing("zemndivideosrc name=src connect-timeout=0 ndi-name=\"HOST (cam)\"" + kSink);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(missing.play());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // one 1000 ms wait
  EXPECT_TRUE(contains(missing.errors(), "Requested NDI source [HOST (cam)] not found"));

  AppSinkPipeline unnamed("zemndivideosrc name=src" + kSink);
  EXPECT_FALSE(unnamed.play());
}

TEST_F(NdiVideoSrc, LatencyInTimecodeModeHasNoMinimum) {
  ndi::Sender s = sender("HOST (Cam)");
  s.video = {video("UYVY", 64, 32, 25, 1)};
  senders({s});
  for (const auto& [mode, min] :
       {std::pair{"timecode", GstClockTime(0)}, std::pair{"received-time", GstClockTime(40 * GST_MSECOND)}}) {
    AppSinkPipeline p(videoSrc("HOST (Cam)", std::string("timestamp-mode=") + mode));
    ASSERT_TRUE(p.play());
    ASSERT_TRUE(p.pull());
    gst::Ref<GstQuery> query = gst::adopt(gst_query_new_latency());
    ASSERT_TRUE(gst_element_query(p.src(), query.get()));
    gboolean live = FALSE;
    GstClockTime minimum = 0, maximum = 0;
    gst_query_parse_latency(query.get(), &live, &minimum, &maximum);
    EXPECT_TRUE(live);
    EXPECT_EQ(minimum, min) << mode;
    EXPECT_EQ(maximum, 200 * GST_MSECOND) << mode;
  }
}

TEST(NdiRuntimeLoading, MissingRuntimePromptsAndFailsTheStart) {
  registerElements();
  qortest::TempDir empty;
  struct Case {
    const char* folder;
    const char* text;
  };
  for (const Case& c :
       {Case{nullptr, "Please install the NewTek NDI Runtimes to use this application."},
        Case{empty.path().c_str(), "Please re-install the NewTek NDI Runtimes to use this application."}}) {
    qortest::EnvGuard folder("NDI_RUNTIME_DIR_V6", c.folder);
    const int users = korr::qor::platform::ndiRuntimeUsers();
    testing::internal::CaptureStderr();
    AppSinkPipeline p("zemndivideosrc name=src ndi-name=x" + kSink);
    const std::string prompt = testing::internal::GetCapturedStderr();
    EXPECT_NE(prompt.find("Runtime Warning."), std::string::npos);
    EXPECT_NE(prompt.find(c.text), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("/NDIRedistV6"), std::string::npos);
    EXPECT_FALSE(p.play());
    EXPECT_TRUE(contains(p.errors(), "Impossible to load NDI library"));
    EXPECT_EQ(korr::qor::platform::ndiRuntimeUsers(), users);
  }
}

TEST(NdiTimestampMode, AutoFollowsTheSenderName) {
  struct Case {
    const char* name;
    gint mode;
  };
  for (const Case& c : {Case{"STUDIO (NDI HX Camera 2)", 2}, Case{"Phone (MEVO start)", 1},
                        Case{"a (ndi hx camera mevo)", 2}, Case{"HOST (Cam)", 0}, Case{"", 0}}) {
    gint mode = ZEM_NDI_TIMESTAMP_AUTO;
    ndiutil_resolve_timestamp_mode(c.name, &mode);
    EXPECT_EQ(mode, c.mode) << c.name;
  }
  gint fixed = ZEM_NDI_TIMESTAMP_TIMECODE;
  ndiutil_resolve_timestamp_mode("x (NDI HX Camera)", &fixed);
  EXPECT_EQ(fixed, ZEM_NDI_TIMESTAMP_TIMECODE);
}

}  // namespace
