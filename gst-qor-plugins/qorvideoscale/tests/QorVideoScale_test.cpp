// The scaler alone in a harness, fed pictures of one size and caps events
// on the calling thread, with what it pushes read back; and once behind a
// real source that negotiates with it.
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gstqorvideoscale.h"
#include "qor/GstRef.h"
#include "qortest/Harness.h"
#include "qortest/TestElements.h"

namespace {

namespace gst = korr::qor::gst;

struct Size {
  int width;
  int height;
};

class QorVideoScale : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gst_qor_video_scale_register_static()); }
  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }

  void build(Size input, const std::string& scalerSettings) {
    const std::string description =
        "videotestsrc pattern=black ! capsfilter name=in caps=video/x-raw,width=" + std::to_string(input.width) +
        ",height=" + std::to_string(input.height) + " ! qorvideoscale " + scalerSettings +
        " ! fakesink name=out sync=false";
    gst::ErrorRef error;
    pipeline = gst::retain(gst_parse_launch(description.c_str(), error.out()));
    ASSERT_EQ(error, nullptr) << error->message;
  }

  void preroll() {
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline.get(), nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
  }

  // The size on the fake sink's pad, {0, 0} before any caps.
  Size negotiated() {
    auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    auto pad = gst::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    Size size{0, 0};
    if (auto caps = gst::adopt(gst_pad_get_current_caps(pad.get()))) {
      const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
      gst_structure_get_int(s, "width", &size.width);
      gst_structure_get_int(s, "height", &size.height);
    }
    return size;
  }

  gst::ElementRef pipeline;
};

struct ScaleCase {
  Size input;
  Size maximum;
  Size expected;
};

std::string sizeText(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

void PrintTo(const ScaleCase& c, std::ostream* os) {
  *os << sizeText(c.input) << " within " << sizeText(c.maximum) << " gives " << sizeText(c.expected);
}

std::string rawCaps(Size size) {
  return "video/x-raw, format=I420, framerate=30/1, width=" + std::to_string(size.width) +
         ", height=" + std::to_string(size.height);
}

// One picture of the input size through the scaler, whose caps say that
// size: the size it pushes and the bytes of a picture of that size.
void expectScaled(qortest::Harness& h, Size input, Size expected) {
  GstVideoInfo in;
  ASSERT_TRUE(gst_video_info_set_format(&in, GST_VIDEO_FORMAT_I420, input.width, input.height));
  ASSERT_EQ(gst_harness_push(h.get(), gst_harness_create_buffer(h.get(), GST_VIDEO_INFO_SIZE(&in))), GST_FLOW_OK);
  qortest::Pulled out = h.tryPull();
  ASSERT_TRUE(out);
  GstVideoInfo info;
  ASSERT_TRUE(gst_video_info_from_caps(&info, out.caps.get()));
  EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), expected.width);
  EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), expected.height);
  EXPECT_EQ(gst_buffer_get_size(out.get()), GST_VIDEO_INFO_SIZE(&info));
}

class QorVideoScaleSizes : public QorVideoScale, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(QorVideoScaleSizes, NegotiatesTheBoundedSize) {
  const ScaleCase& c = GetParam();
  auto h = qortest::Harness::filter("qorvideoscale max-width=" + std::to_string(c.maximum.width) +
                                    " max-height=" + std::to_string(c.maximum.height));
  gst_harness_set_src_caps_str(h.get(), rawCaps(c.input).c_str());
  expectScaled(h, c.input, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QorVideoScaleSizes,
    ::testing::Values(
        // The worked values.
        ScaleCase{{1920, 1080}, {1280, 720}, {1280, 720}}, ScaleCase{{3840, 2160}, {1920, 0}, {1920, 1080}},
        ScaleCase{{1366, 768}, {1280, 0}, {1280, 720}}, ScaleCase{{1000, 1000}, {0, 333}, {333, 333}},
        ScaleCase{{2560, 1600}, {1920, 1080}, {1728, 1080}}, ScaleCase{{1921, 1081}, {1920, 1080}, {1919, 1080}},
        ScaleCase{{1920, 1080}, {3840, 2160}, {1920, 1080}},
        // No maximum passes the size through; exactly at the maximum nothing scales.
        ScaleCase{{1234, 567}, {0, 0}, {1234, 567}}, ScaleCase{{1280, 720}, {1280, 720}, {1280, 720}},
        // 210 x 217 / 372 is exactly 122.5: single precision rounds it down,
        // double precision would give 123.
        ScaleCase{{372, 210}, {217, 0}, {217, 122}},
        // A very thin picture keeps at least one row.
        ScaleCase{{4000, 2}, {100, 0}, {100, 1}}),
    [](const auto& info) { return sizeText(info.param.input) + "Within" + sizeText(info.param.maximum); });

// The caps change between two pictures; each caps event is bounded afresh,
// and the pictures after it have the new bounded size.
TEST_F(QorVideoScale, FollowsACapsChangeMidStream) {
  auto h = qortest::Harness::filter("qorvideoscale max-width=320 max-height=0 method=nearest-neighbour n-threads=2");
  for (const auto& [input, expected] :
       {std::pair{Size{640, 480}, Size{320, 240}}, std::pair{Size{1000, 200}, Size{320, 64}}}) {
    SCOPED_TRACE(sizeText(input));
    gst_harness_set_src_caps_str(h.get(), rawCaps(input).c_str());
    for (int frame = 0; frame < 2; frame++) expectScaled(h, input, expected);
  }
  // One caps event downstream per size, none per picture.
  int capsEvents = 0;
  while (gst::Ref<GstEvent> event = gst::adopt(gst_harness_try_pull_event(h.get())))
    capsEvents += GST_EVENT_TYPE(event.get()) == GST_EVENT_CAPS;
  EXPECT_EQ(capsEvents, 2);
}

// A real source negotiates its size with the scaler through caps queries
// before the caps event the scaler bounds.
TEST_F(QorVideoScale, NegotiatesWithARealSource) {
  build({1920, 1080}, "max-width=1280 max-height=720");
  preroll();
  const Size out = negotiated();
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 720);
}

TEST_F(QorVideoScale, RegistersOnceWithTheBuildVersion) {
  EXPECT_TRUE(gst_qor_video_scale_register_static());
  auto plugin = gst::adopt(gst_registry_find_plugin(gst_registry_get(), "qorvideoscale"));
  ASSERT_NE(plugin, nullptr);
  EXPECT_STREQ(gst_plugin_get_description(plugin.get()), "Resizes video and keep aspect ratio");
  EXPECT_STREQ(gst_plugin_get_version(plugin.get()), "1.25.0.1");
  auto element = gst::retain(gst_element_factory_make("qorvideoscale", nullptr));
  ASSERT_NE(element, nullptr);
  EXPECT_TRUE(GST_IS_BIN(element.get()));
}

// Each pad is made from the class's own template: one made afresh per
// instance from the static template would be a reference nobody releases.
TEST_F(QorVideoScale, PadsShareTheClassTemplates) {
  for (int i = 0; i < 2; ++i) {
    auto element = gst::retain(gst_element_factory_make("qorvideoscale", nullptr));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(qortest::padsWithoutClassTemplate(element.get()), std::vector<std::string>{});
  }
}

}  // namespace
