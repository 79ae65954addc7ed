/*
 * Checks the launch text that the three audio encoding configurations write, the bitrates they
 * accept, and the AAC encoder element that the engine can register itself. Setters store values,
 * and getDescription joins conversion, caps, rate element, encoder, identity and queue into one
 * text. The last test hands such a text to the launch parser and runs it to its end. The fixture
 * registers the engine's elements before each test, because the fragments name them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EncodingTestSupport.h"
#include "encoding/cEncodingAudioCfg.h"
#include "qortest/LogCapture.h"
#include "qortest/TestElements.h"

using namespace korr::qor;

namespace {

class AudioEncoding : public ::testing::Test {
 protected:
  // Runs before each test in the same process, so registering again must do no harm; two tests
  // call registerAacEncoderIfMissing once more and still expect true.
  void SetUp() override { enctest::registerEngineElements(); }
};

// The texts are compared whole, so a changed blank, order or default fails here. 128 kbps is
// written as 128000 bits per second, and the caps carry only the format as long as neither
// channels nor 48 kHz are asked for.
TEST_F(AudioEncoding, FragmentTexts) {
  auto opus = std::make_shared<cEncodingAudioOpusCfg>();
  ASSERT_TRUE(opus->setBitrateKbps(128));
  EXPECT_EQ(opus->getDescription(),
            "audioresample ! audioconvert ! audio/x-raw, format=S16LE ! audioconvert ! audiorate "
            "name=audio-rate-element ! opusenc bitrate=128000 bitrate-type=constrained-vbr audio-type=generic "
            "bandwidth=fullband frame-size=20 name=audio-encoding-element ! identity name=audio-encoding-identity-out "
            "! queue max-size-buffers=3 max-size-bytes=0 leaky=no name=audio-encoding-queue-out");

  // Two spaces after the element name.
  auto aac = std::make_shared<cEncodingAudioAacCfg>();
  // No bitrate is set on this one, so its text shows the default of 64000.
  aac->setChannels(2);
  aac->setForce48k(true);
  EXPECT_EQ(aac->getDescription(),
            "audioresample ! audioconvert ! audio/x-raw, format=S16LE, channels=2, rate=48000 ! audioconvert ! "
            "audiorate name=audio-rate-element ! fdkaacenc  bitrate=64000 name=audio-encoding-element ! identity "
            "name=audio-encoding-identity-out ! queue max-size-buffers=3 max-size-bytes=0 leaky=no "
            "name=audio-encoding-queue-out");

  // The name lands on the second audioconvert: the samples pass on raw.
  auto automatic = std::make_shared<cEncodingAudioAutoCfg>();
  // Without audiorate its element leaves the text together with its name; the other parts keep
  // their order.
  automatic->setAudiorateEnabled(false);
  automatic->setQueueBuffers(5);
  EXPECT_EQ(automatic->getDescription(),
            "audioresample ! audioconvert ! audio/x-raw, format=S16LE ! audioconvert ! audioresample ! audioconvert "
            "name=audio-encoding-element ! identity name=audio-encoding-identity-out ! queue max-size-buffers=5 "
            "max-size-bytes=0 leaky=no name=audio-encoding-queue-out");

  // The same object as above: bitrate=128000 still comes from the first setter call, and only the
  // four options set here change.
  opus->setFrameSize(10);
  opus->setAudioType("voice");
  opus->setBandwidth("wideband");
  opus->setBitrateType("cbr");
  EXPECT_EQ(opus->getEncoderElement(),
            "opusenc bitrate=128000 bitrate-type=cbr audio-type=voice bandwidth=wideband frame-size=10");
  // A stray value stays one token, so the parse fails instead of growing.
  opus->setBandwidth("fullband ! fakesink");
  // The blank after the closing quote belongs to the search: it shows that the quoted value ends
  // there and that frame-size follows as a property of its own.
  EXPECT_NE(opus->getEncoderElement().find("bandwidth=\"fullband ! fakesink\" "), std::string::npos);

  EXPECT_EQ(opus->getCodecName(), "opus");
  EXPECT_EQ(aac->getCodecName(), "aac");
  EXPECT_EQ(automatic->getCodecName(), "auto");
  // These names must equal the ones written into the text, since a running element is looked up by
  // name.
  EXPECT_EQ(aac->getRateElement().getKind(), ElementKindAudioRate);
  EXPECT_EQ(aac->getQueueElement().getName(), "audio-encoding-queue-out");
  EXPECT_EQ(aac->getIdentityElement().getName(), "audio-encoding-identity-out");
}

// Out-of-range rates would parse and run at the encoder's default; they
// are refused where they are set.
TEST_F(AudioEncoding, BitrateSettersRefuseWhatTheEncoderRefuses) {
  struct Case {
    std::shared_ptr<cEncodingAudioCfg> cfg;
    int32_t kbps;
    bool accepted;
  };
  // Each row gets a fresh object, so a refused value can be checked against the untouched default
  // of 64000.
  auto opus = [] { return std::make_shared<cEncodingAudioOpusCfg>(); };
  auto aac = [] { return std::make_shared<cEncodingAudioAacCfg>(); };
  auto automatic = [] { return std::make_shared<cEncodingAudioAutoCfg>(); };
  // The edges are 4 to 650 for Opus and 0 to 320 for AAC. The automatic kind is bounded by the
  // 32-bit result alone: 2147483 x 1000 = 2147483000 still fits below 2147483647, while 2147484 x
  // 1000 does not.
  const Case cases[] = {
      {opus(), 1, false},  // 1000 bps would run at 64000
      {opus(), 3, false},
      {opus(), 4, true},
      {opus(), 650, true},
      {opus(), 651, false},
      {opus(), 4294972, false},  // x 1000 wraps to 4704 in 32 bits
      {opus(), -64, false},
      {aac(), 0, true},
      {aac(), 320, true},
      {aac(), 321, false},
      {aac(), -1, false},
      {automatic(), 2147483, true},
      {automatic(), 2147484, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg->getCodecName() + " " + std::to_string(c.kbps));
    qortest::LogCapture log;
    EXPECT_EQ(c.cfg->setBitrateKbps(c.kbps), c.accepted);
    // The product is formed only for accepted rows, whose values fit, so the multiplication cannot
    // overflow in the test itself.
    EXPECT_EQ(c.cfg->getBitrate(), c.accepted ? c.kbps * 1000 : 64000);
    EXPECT_EQ(log.contains("Invalid audio bitrate [" + std::to_string(c.kbps) + "] kbps"), !c.accepted);
  }
}

// Each pad of the stand-in is made from the class's own template: one made
// afresh per instance would be a reference nobody releases.
TEST_F(AudioEncoding, AacStandInPadsShareTheClassTemplates) {
  ASSERT_TRUE(registerAacEncoderIfMissing());
  // The factory gives a floating reference, hence retain; calls that return a full reference, such
  // as gst_bin_get_by_name further down, go through adopt.
  auto element = gst::retain(gst_element_factory_make("fdkaacenc", nullptr));
  ASSERT_NE(element, nullptr);
  // Comparing with an empty list, not just its size, makes a failure print the offending entries.
  EXPECT_EQ(qortest::padsWithoutClassTemplate(element.get()), std::vector<std::string>{});
}

// The AAC stand-in takes S16LE and gives framed raw AAC with its codec data,
// which is what both muxers of the network outputs need (FLV for RTMP, the
// transport stream for SRT).
TEST_F(AudioEncoding, AacStandInEncodesForTheMuxers) {
  EXPECT_TRUE(registerAacEncoderIfMissing());
  for (const char* muxer : {"flvmux", "mpegtsmux alignment=7"}) {
    SCOPED_TRACE(muxer);
    cEncodingAudioAacCfg aac;
    ASSERT_TRUE(aac.setBitrateKbps(96));
    aac.setChannels(2);
    aac.setForce48k(true);
    // The tee sends the encoded stream both to the muxer and to a plain sink whose pad shows the
    // caps. Each branch has its own queue, because a sink that waits in preroll would otherwise
    // block the thread that must feed the other branch. Twenty buffers let the stream end by
    // itself.
    const std::string description = "audiotestsrc num-buffers=20 ! " + aac.getDescription() +
                                    " ! tee name=t ! queue ! " + muxer + " ! fakesink t. ! queue ! fakesink name=out";
    gst::ErrorRef error;
    auto pipeline = gst::retain(gst_parse_launch(description.c_str(), error.out()));
    // The parser may return an element and still set an error, so the error is what gets checked.
    ASSERT_EQ(error, nullptr) << error->message;
    // Declared after the pipeline, so it stops before its reference goes.
    struct Stop {
      // An element must be in the NULL state before its last reference goes. The destructor sees
      // to that also when an ASSERT leaves the test early.
      GstElement* pipeline;
      ~Stop() { gst_element_set_state(pipeline, GST_STATE_NULL); }
    } stop{pipeline.get()};
    // Only FAILURE is ruled out: a pipeline with sinks normally answers ASYNC until they have
    // prerolled.
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    auto bus = gst::adopt(gst_element_get_bus(pipeline.get()));
    // Takes whichever comes first, end or error, and null after 60 seconds. The pipeline posts the
    // end only once both sinks have seen it, so it also proves that the muxer took the stream.
    auto message = gst::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(message.get()), GST_MESSAGE_EOS);

    auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    auto pad = gst::adopt(gst_element_get_static_pad(sink.get(), "sink"));
    // Read while the pipeline is still playing; going to NULL would clear the caps from the pad.
    auto caps = gst::adopt(gst_pad_get_current_caps(pad.get()));
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    EXPECT_STREQ(gst_structure_get_name(s), "audio/mpeg");
    EXPECT_STREQ(gst_structure_get_string(s, "stream-format"), "raw");
    EXPECT_TRUE(gst_structure_has_field(s, "codec_data"));
    // The call's result says that the field exists as a boolean, the variable holds its value;
    // both must be true.
    gboolean framed = FALSE;
    EXPECT_TRUE(gst_structure_get_boolean(s, "framed", &framed) && framed);

    // Finds the encoder by the name the fragment gave it and shows that 96 kbps arrived as 96000
    // on the element, not just in the text.
    auto encoder = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "audio-encoding-element"));
    gint bitrate = 0;
    g_object_get(encoder.get(), "bitrate", &bitrate, nullptr);
    EXPECT_EQ(bitrate, 96000);
  }
}

}  // namespace
