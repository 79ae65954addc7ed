// The scaler run for real: a fixed-size test picture through qorvideoscale
// into a fake sink, whose negotiated caps are read back.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gstqorvideoscale.h"
#include "qor/GstRef.h"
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
    // A 3840x2160 preroll under a sanitizer on a loaded machine takes seconds.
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

class QorVideoScaleSizes : public QorVideoScale, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(QorVideoScaleSizes, NegotiatesTheBoundedSize) {
  const ScaleCase& c = GetParam();
  build(c.input, "max-width=" + std::to_string(c.maximum.width) + " max-height=" + std::to_string(c.maximum.height));
  preroll();
  const Size out = negotiated();
  EXPECT_EQ(out.width, c.expected.width);
  EXPECT_EQ(out.height, c.expected.height);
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

// An application source changes its caps between two frames; each caps
// event is bounded afresh.
TEST_F(QorVideoScale, FollowsACapsChangeMidStream) {
  gst::ErrorRef error;
  pipeline = gst::retain(gst_parse_launch(
      "appsrc name=src format=time ! qorvideoscale max-width=320 max-height=0 method=nearest-neighbour n-threads=2 ! "
      "fakesink name=out sync=false",
      error.out()));
  ASSERT_EQ(error, nullptr) << error->message;
  std::vector<Size> seen;
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  auto pad = gst::adopt(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
          GstCaps* caps = nullptr;
          gst_event_parse_caps(event, &caps);
          Size size{0, 0};
          gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &size.width);
          gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &size.height);
          static_cast<std::vector<Size>*>(data)->push_back(size);
        }
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);

  auto src = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  GstClockTime pts = 0;
  for (Size size : {Size{640, 480}, Size{1000, 200}}) {
    auto caps = gst::adopt(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", "width", G_TYPE_INT,
                                               size.width, "height", G_TYPE_INT, size.height, "framerate",
                                               GST_TYPE_FRACTION, 30, 1, nullptr));
    g_object_set(src.get(), "caps", caps.get(), nullptr);
    for (int frame = 0; frame < 2; frame++) {
      auto buffer = gst::adopt(gst_buffer_new_allocate(nullptr, size.width * size.height, nullptr));
      gst_buffer_memset(buffer.get(), 0, 0x40, size.width * size.height);
      GST_BUFFER_PTS(buffer.get()) = pts;
      GST_BUFFER_DURATION(buffer.get()) = GST_SECOND / 30;
      pts += GST_SECOND / 30;
      GstFlowReturn ret = GST_FLOW_ERROR;
      // The signal takes a reference of its own.
      g_signal_emit_by_name(src.get(), "push-buffer", buffer.get(), &ret);
      ASSERT_EQ(ret, GST_FLOW_OK);
    }
  }
  GstFlowReturn ret = GST_FLOW_ERROR;
  g_signal_emit_by_name(src.get(), "end-of-stream", &ret);
  auto bus = gst::adopt(gst_element_get_bus(pipeline.get()));
  auto message = gst::adopt(gst_bus_timed_pop_filtered(
      bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message.get()), GST_MESSAGE_EOS);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].width, 320);
  EXPECT_EQ(seen[0].height, 240);
  EXPECT_EQ(seen[1].width, 320);
  EXPECT_EQ(seen[1].height, 64);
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
