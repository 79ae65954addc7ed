#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EncodingTestSupport.h"
#include "QorHwEncoderStandIns.h"
#include "capture/cCaptureAppSources.h"
#include "encoding/cEncodingVideoCfg.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;
using enctest::ScopedEnv;
using qortest::ScopedHwEncoders;

namespace {

// Given to ScopedEnv with nullptr to run without the variable, or with a text to run with it. It
// lifts the 3840 x 2160 bound that setMaxResolution applies for H.264 and H.265.
const char* const kIgnoreMax = "QOR_TESTING_IGNORE_MAX_RESOLUTION";
// The tail of a fragment with default settings. It starts with its own link mark, so it is
// appended directly; rows without an output queue leave it out.
const std::string kQueue = " ! queue max-size-buffers=3 max-size-bytes=0 leaky=no name=video-encoding-queue-out";
// The shared start for default settings, ending in a link mark so that the caps follow directly.
// Rows with drop-only=1 or without videorate write their start out in full.
const std::string kHead =
    "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! queue ! videorate drop-only=0 "
    "name=video-rate-element ! ";

// Makes a fresh configuration per call. A size of 0 x 0 leaves the picture unsized. Setter results
// are not looked at here: a refused value would show as a wrong text in the calling test.
std::shared_ptr<cEncodingVideoH264Cfg> h264(uint32_t w, uint32_t h, uint32_t num, uint32_t den, uint32_t kbps) {
  auto cfg = std::make_shared<cEncodingVideoH264Cfg>();
  cfg->setResolution(w, h);
  cfg->setFramerate(num, den);
  cfg->setBitrate(kbps);
  return cfg;
}

struct FragmentCase {
  // Becomes part of the test name, so it may hold only letters and digits.
  const char* name;
  std::vector<std::string> encoders;  // stand-ins registered for the case
  std::function<std::shared_ptr<cEncodingVideoCfg>()> make;
  std::string expected;
};

// Found by the test framework through the namespace of its argument; otherwise a failure would
// print the raw bytes of the struct.
void PrintTo(const FragmentCase& c, std::ostream* os) { *os << c.name; }

class VideoFragment : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(VideoFragment, WritesTheExactText) {
  // Both guards come before make(). The variable is removed first, so that one set in the caller's
  // environment cannot lift the size bound.
  ScopedEnv noIgnore(kIgnoreMax, nullptr);
  ScopedHwEncoders encoders(std::vector<std::string>(GetParam().encoders));
  EXPECT_EQ(GetParam().make()->getDescription(), GetParam().expected);
}

// Each text runs start, caps, encoder, parser where there is one, identity, queue. Units differ by
// encoder: 2500 kbps is written as bitrate=2500000 for openh264enc, which takes bits per second,
// and as bitrate=2500 for nvh264enc. The GOP is the frame rate rounded to a whole number, about
// one second of pictures.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VideoFragment,
    ::testing::Values(
        FragmentCase{"OpenH264",
                     {},
                     [] { return h264(1280, 720, 30, 1, 2500); },
                     kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1 ! openh264enc "
                         "bitrate=2500000 gop-size=30 complexity=0 rate-control=bitrate slice-mode=n-slices "
                         "multi-thread=4 num-slices=4 name=video-encoding-element ! h264parse config-interval=-1 ! "
                         "identity name=video-encoding-identity-out" +
                         kQueue},
        FragmentCase{"NvidiaH264",
                     {"nvh264enc"},
                     [] { return h264(1280, 720, 30, 1, 2500); },
                     kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1,format=I420 ! "
                         "nvh264enc rc-mode=cbr gop-size=30 strict-gop=true bitrate=2500 preset=low-latency-hp "
                         "zerolatency=true name=video-encoding-element ! h264parse config-interval=-1 ! identity "
                         "name=video-encoding-identity-out" +
                         kQueue},
        // No width: the bounding scaler leads, with the construction maximum.
        // 30000/1001 rounds to a GOP of 30; no slices means automatic slicing.
        FragmentCase{"OpenH264Unsized",
                     {},
                     [] {
                       auto cfg = h264(0, 0, 30000, 1001, 6000);
                       // Zero threads gives the default, so the text still says multi-thread=4,
                       // whereas zero slices changes slice-mode and drops num-slices.
                       cfg->setThreads(0);
                       cfg->setSlices(0);
                       return cfg;
                     },
                     "qorvideoscale n-threads=4 max-width=3840 max-height=2160 ! " + kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,framerate=30000/1001 ! openh264enc bitrate=6000000 "
                         "gop-size=30 complexity=0 rate-control=bitrate slice-mode=auto multi-thread=4 "
                         "name=video-encoding-element ! h264parse config-interval=-1 ! identity "
                         "name=video-encoding-identity-out" +
                         kQueue},
        // 25/2 rounds to 13; drop-only, no rescale permission, no queue.
        FragmentCase{"OpenH264Options",
                     {},
                     [] {
                       auto cfg = h264(0, 0, 25, 2, 1000);
                       cfg->setDropOnly(true);
                       // This is what keeps qorvideoscale out of the text although no width is
                       // set.
                       cfg->setAllowRescale(false);
                       cfg->setEncodingQueueEnabled(false);
                       cfg->setThreads(2);
                       // One slice is still an explicit count, so slice-mode stays n-slices.
                       cfg->setSlices(1);
                       return cfg;
                     },
                     "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! queue ! videorate "
                     "drop-only=1 name=video-rate-element ! video/x-raw,pixel-aspect-ratio=1/1,framerate=25/2 ! "
                     "openh264enc bitrate=1000000 gop-size=13 complexity=0 rate-control=bitrate slice-mode=n-slices "
                     "multi-thread=2 num-slices=1 name=video-encoding-element ! h264parse config-interval=-1 ! "
                     "identity name=video-encoding-identity-out"},
        // A frame rate of 30/0 is none at all: no caps entry, GOP 30.
        FragmentCase{"NoFramerateNoVideorate",
                     {},
                     [] {
                       auto cfg = h264(640, 360, 30, 0, 800);
                       // Takes out the plain queue in front of videorate as well, which leaves a
                       // single queue between the scaler and the caps.
                       cfg->setVideorateEnabled(false);
                       return cfg;
                     },
                     "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! "
                     "video/x-raw,pixel-aspect-ratio=1/1,width=640,height=360 ! openh264enc bitrate=800000 "
                     "gop-size=30 complexity=0 rate-control=bitrate slice-mode=n-slices multi-thread=4 num-slices=4 "
                     "name=video-encoding-element ! h264parse config-interval=-1 ! identity "
                     "name=video-encoding-identity-out" +
                         kQueue},
        // Media Foundation wants even sizes.
        FragmentCase{"MediaFoundationH265",
                     {"mfh265enc"},
                     [] {
                       auto cfg = std::make_shared<cEncodingVideoH265Cfg>();
                       // Each side is rounded down to even: 1281 x 721 is written as 1280 x 720.
                       // The format "420-10" becomes P010_10LE.
                       cfg->setResolution(1281, 721);
                       cfg->setBitrate(4000);
                       cfg->setPixelFormat("420-10");
                       return cfg;
                     },
                     kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1,format=P010_10LE ! "
                         "mfh265enc rc-mode=cbr gop-size=30 bitrate=4000 low-latency=true name=video-encoding-element "
                         "! h265parse config-interval=-1 ! identity name=video-encoding-identity-out" +
                         kQueue},
        FragmentCase{"MediaFoundationH265Unsized",
                     {"mfh265enc"},
                     [] {
                       auto cfg = std::make_shared<cEncodingVideoH265Cfg>();
                       // The rounding applies to the scaler's bounds too. With no bitrate, frame
                       // rate or format set, the text shows the defaults 5000, 30/1 and NV12.
                       cfg->setMaxResolution(1281, 721);
                       return cfg;
                     },
                     "qorvideoscale n-threads=4 max-width=1280 max-height=720 ! " + kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,framerate=30/1,format=NV12 ! mfh265enc rc-mode=cbr "
                         "gop-size=30 bitrate=5000 low-latency=true name=video-encoding-element ! h265parse "
                         "config-interval=-1 ! identity name=video-encoding-identity-out" +
                         kQueue},
        FragmentCase{"NvidiaH265",
                     {"nvd3d11h265enc"},
                     [] {
                       auto cfg = std::make_shared<cEncodingVideoH265Cfg>();
                       cfg->setResolution(1920, 1080);
                       cfg->setFramerate(60, 1);
                       cfg->setPixelFormat("444");
                       return cfg;
                     },
                     kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,width=1920,height=1080,framerate=60/1,format=Y444 ! "
                         "nvd3d11h265enc rate-control=cbr gop-size=60 strict-gop=true bitrate=5000 "
                         "zero-reorder-delay=true name=video-encoding-element ! h265parse config-interval=-1 ! "
                         "identity name=video-encoding-identity-out" +
                         kQueue},
        FragmentCase{"QuickSyncH265",
                     {"qsvh265enc"},
                     [] {
                       auto cfg = std::make_shared<cEncodingVideoH265Cfg>();
                       // Only the size is given, so the defaults fill the rest of this text.
                       cfg->setResolution(1280, 720);
                       return cfg;
                     },
                     kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,width=1280,height=720,framerate=30/1,format=NV12 ! "
                         "qsvh265enc rate-control=cbr gop-size=30 bitrate=5000 low-latency=true "
                         "name=video-encoding-element ! h265parse config-interval=-1 ! identity "
                         "name=video-encoding-identity-out" +
                         kQueue},
        // JPEG carries its caps in the encoder text and writes no queue; its
        // videorate only drops, so nothing follows the one picture.
        FragmentCase{"Jpeg",
                     {},
                     [] { return std::make_shared<cEncodingVideoJpegCfg>(); },
                     "videoscale n-threads=4 add-borders=true ! queue max-size-buffers=1 ! queue ! videorate "
                     "drop-only=1 name=video-rate-element ! "
                     "video/x-raw, format=I420, pixel-aspect-ratio=1/1 ! jpegenc snapshot=true quality=50 "
                     "name=video-encoding-element ! identity name=video-encoding-identity-out"},
        FragmentCase{"RawBounded",
                     {},
                     [] {
                       auto cfg = std::make_shared<cEncodingVideoRawCfg>();
                       // A height of 0 is written as it stands. The H.264 and H.265 kinds would
                       // put 2160 in its place.
                       cfg->setMaxResolution(1280, 0);
                       // There is no encoder here, so an identity carries the encoder's name and a
                       // look-up by that name still finds an element.
                       cfg->setFramerate(25, 1);
                       return cfg;
                     },
                     "qorvideoscale n-threads=4 max-width=1280 max-height=0 ! " + kHead +
                         "video/x-raw,pixel-aspect-ratio=1/1,framerate=25/1 ! identity name=video-encoding-element ! "
                         "identity name=video-encoding-identity-out" +
                         kQueue}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty text is how a configuration reports that it found no encoder; the reason is only in the
// log. The H.265 part relies on no hardware H.265 encoder being registered.
TEST(VideoFragment, NoEncoderGivesAnEmptyFragmentWithItsMessages) {
  qortest::LogCapture log;
  auto h265 = std::make_shared<cEncodingVideoH265Cfg>();
  EXPECT_EQ(h265->getDescription(), "");
  EXPECT_TRUE(log.contains("Unexpected error during the creation of H.265 video encoder"));
  EXPECT_TRUE(log.contains("Impossible to create the video encoder: plugin build failed"));
  auto h264cfg = std::make_shared<cEncodingVideoH264Cfg>();
  // H.264 can fall back to openh264, so it takes a processing unit outside automatic, CPU and GPU
  // to make it fail.
  h264cfg->setProcessingUnit(static_cast<ProcessingUnit>(3));
  EXPECT_EQ(h264cfg->getDescription(), "");
  EXPECT_TRUE(log.contains("Unexpected error during the creation of H.264 video encoder"));
}

// H.264 choice by processing unit and preferred encoder, with and without
// the NVIDIA element in the registry.
struct H264Choice {
  // 0 is automatic, 1 the CPU and 2 the GPU. Units and encoders are kept as numbers and cast in
  // the test, so that rows can also carry values such as -1.
  int32_t unit;
  // 0 leaves the choice open, 1 is openh264 and 2 is nvidia; 3 ends at openh264 in each row with a
  // valid unit.
  int32_t preferred;
  // The vendor expected while nvh264enc is registered; empty means that no encoder is chosen.
  const char* withNvidia;
  // An empty text is a demand of its own: nothing at all may be logged.
  const char* withNvidiaLog;
  const char* without;
  const char* withoutLog;
};

// Expected when nvidia is preferred and missing, under both CPU and GPU. With the automatic unit
// the same fallback is silent.
const char* const kPreferNvFallback =
    "Preferred H.264 encoder is [nvidia], but [nvidia] h.264 encoder is not available on this system; fallback to "
    "[openh264].";
// Expected only when the GPU is asked for and no encoder is preferred; with nvidia preferred, the
// message about the encoder takes its place.
const char* const kGpuFallback =
    "Preferred processing unit for H.264 encoding is [GPU], but [nvidia] h.264 encoder is not available on this "
    "system; fallback to [openh264].";
// A preferred encoder outranks the processing unit. This line appears only if nvidia is there to
// be used.
const char* const kIgnoreCpu =
    "Preferred H.264 video encoder is [nvidia]; Ignoring the preferred processing unit [CPU].";
// Expected with and without the NVIDIA element, since openh264 is at hand both times.
const char* const kIgnoreGpu =
    "Preferred H.264 video encoder is [openh264]; Ignoring the preferred processing unit [GPU].";

// Test names allow no minus sign, so it is spelled out: unit -1 with encoder 2 gives
// "UnitMinus1Encoder2".
std::string unitAndEncoderName(int32_t unit, int32_t preferred) {
  return "Unit" + std::string(unit < 0 ? "Minus" : "") + std::to_string(unit < 0 ? -unit : unit) + "Encoder" +
         std::to_string(preferred);
}

void PrintTo(const H264Choice& c, std::ostream* os) {
  *os << "unit " << c.unit << ", preferred encoder " << c.preferred;
}

class H264EncoderChoice : public ::testing::TestWithParam<H264Choice> {};

TEST_P(H264EncoderChoice, FollowsUnitPreferenceAndRegistry) {
  const H264Choice& c = GetParam();
  for (bool nvidia : {true, false}) {
    SCOPED_TRACE(nvidia ? "nvh264enc registered" : "nvh264enc absent");
    std::vector<std::string> names;
    if (nvidia) names.push_back("nvh264enc");
    ScopedHwEncoders encoders(names);
    // Opened anew in each pass, so the lines checked below belong to this one configuration.
    qortest::LogCapture log;
    cEncodingVideoH264Cfg cfg;
    cfg.setProcessingUnit(static_cast<ProcessingUnit>(c.unit));
    cfg.setPreferredEncoder(static_cast<H264Encoder>(c.preferred));
    // The returned text is not needed: the call is there for the choice of encoder and its log
    // lines, which the checks below read.
    cfg.getEncoderElement();
    EXPECT_EQ(cfg.getEncoderVendor(), nvidia ? c.withNvidia : c.without);
    const char* message = nvidia ? c.withNvidiaLog : c.withoutLog;
    if (*message) {
      // Exactly once: a message repeated within one choice fails as well.
      EXPECT_EQ(log.count(message), 1u);
    } else {
      // The streamed part is evaluated only when the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    }
  }
}

// Covers units 0 to 2 against encoders 0 to 3, then two unknown units. The CPU with no preference
// passes over a registered NVIDIA encoder, while an unknown unit gives no encoder even when nvidia
// is preferred.
INSTANTIATE_TEST_SUITE_P(
    Grid, H264EncoderChoice,
    ::testing::Values(H264Choice{0, 0, "nvidia", "", "openh264", ""}, H264Choice{0, 1, "openh264", "", "openh264", ""},
                      H264Choice{0, 2, "nvidia", "", "openh264", ""}, H264Choice{0, 3, "openh264", "", "openh264", ""},
                      H264Choice{1, 0, "openh264", "", "openh264", ""},
                      H264Choice{1, 1, "openh264", "", "openh264", ""},
                      H264Choice{1, 2, "nvidia", kIgnoreCpu, "openh264", kPreferNvFallback},
                      H264Choice{1, 3, "openh264", "", "openh264", ""},
                      H264Choice{2, 0, "nvidia", "", "openh264", kGpuFallback},
                      H264Choice{2, 1, "openh264", kIgnoreGpu, "openh264", kIgnoreGpu},
                      H264Choice{2, 2, "nvidia", "", "openh264", kPreferNvFallback},
                      H264Choice{2, 3, "openh264", kIgnoreGpu, "openh264", kIgnoreGpu},
                      H264Choice{3, 0, "", "Unexpected error during the creation of H.264 video encoder", "",
                                 "Unexpected error during the creation of H.264 video encoder"},
                      H264Choice{-1, 2, "", "Unexpected error during the creation of H.264 video encoder", "",
                                 "Unexpected error during the creation of H.264 video encoder"}),
    [](const auto& info) { return unitAndEncoderName(info.param.unit, info.param.preferred); });

// H.265 over the subsets of the four hardware names. "nvh265enc" alone
// counts for nothing: the NVIDIA fragment names nvd3d11h265enc.
struct H265Choice {
  // The factory names present during the case; they also form the first part of the test name.
  std::vector<std::string> registered;
  int32_t unit;
  int32_t preferred;
  const char* vendor;  // empty: no H.265 encoder, the builder falls back to H.264
  // Expected both from getEncoderElementName and as the first word of the text; empty whenever the
  // vendor is.
  const char* factory;
};

void PrintTo(const H265Choice& c, std::ostream* os) {
  *os << "registered {";
  for (size_t i = 0; i < c.registered.size(); ++i) *os << (i ? " " : "") << c.registered[i];
  *os << "}, unit " << c.unit << ", preferred encoder " << c.preferred;
}

class H265EncoderChoice : public ::testing::TestWithParam<H265Choice> {};

TEST_P(H265EncoderChoice, WritesTheFactoryItFound) {
  const H265Choice& c = GetParam();
  ScopedHwEncoders encoders(std::vector<std::string>(c.registered));
  cEncodingVideoH265Cfg cfg;
  cfg.setProcessingUnit(static_cast<ProcessingUnit>(c.unit));
  cfg.setPreferredEncoder(static_cast<H265Encoder>(c.preferred));
  const std::string text = cfg.getEncoderElement();
  EXPECT_EQ(cfg.getEncoderVendor(), c.vendor);
  EXPECT_EQ(cfg.getEncoderElementName(), c.factory);
  if (*c.factory) {
    // rfind from position 0 tests for a prefix; the added blank makes sure that the whole factory
    // name matches and not just the start of a longer one.
    EXPECT_EQ(text.rfind(std::string(c.factory) + " ", 0), 0u) << text;
    EXPECT_TRUE(cfg.isAvailable());
    EXPECT_EQ(enctest::parseError("videotestsrc ! video/x-raw,format=NV12 ! " + text + " ! fakesink"), "");
  } else {
    EXPECT_EQ(text, "");
  }
}

// As the results show, preferred encoder 1 is Media Foundation, 2 NVIDIA and 3 Quick Sync. A
// preference outranks the CPU unit: unit 1 with encoder 2 still gives nvidia. Unit 1 without a
// preference accepts only Media Foundation, so with just the NVIDIA and Quick Sync factories
// registered it finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Subsets, H265EncoderChoice,
    ::testing::Values(
        // Automatic unit and encoder: NVIDIA, then Quick Sync, then Media Foundation.
        H265Choice{{}, 0, 0, "", ""}, H265Choice{{"nvh265enc"}, 0, 0, "", ""},
        H265Choice{{"nvd3d11h265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvh265enc", "nvd3d11h265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"mfh265enc"}, 0, 0, "mediafoundation", "mfh265enc"},
        H265Choice{{"qsvh265enc"}, 0, 0, "quicksync", "qsvh265enc"},
        H265Choice{{"nvh265enc", "mfh265enc"}, 0, 0, "mediafoundation", "mfh265enc"},
        H265Choice{{"nvh265enc", "qsvh265enc"}, 0, 0, "quicksync", "qsvh265enc"},
        H265Choice{{"mfh265enc", "qsvh265enc"}, 0, 0, "quicksync", "qsvh265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvd3d11h265enc", "qsvh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvh265enc", "mfh265enc", "qsvh265enc"}, 0, 0, "quicksync", "qsvh265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvh265enc", "nvd3d11h265enc", "qsvh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvh265enc", "nvd3d11h265enc", "mfh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvh265enc", "nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 0, 0, "nvidia", "nvd3d11h265enc"},
        // Preferences: a missing preferred encoder gives Media Foundation,
        // the CPU with automatic choice gives Media Foundation, Quick Sync
        // only when preferred or automatic.
        H265Choice{{"mfh265enc", "qsvh265enc"}, 0, 2, "mediafoundation", "mfh265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 1, 0, "mediafoundation", "mfh265enc"},
        H265Choice{{"nvd3d11h265enc", "qsvh265enc"}, 1, 0, "", ""},
        H265Choice{{"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 1, 3, "quicksync", "qsvh265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 2, 0, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}, 1, 2, "nvidia", "nvd3d11h265enc"},
        H265Choice{{"nvd3d11h265enc", "mfh265enc"}, 0, 1, "mediafoundation", "mfh265enc"}),
    [](const auto& info) {
      // Names must be unique within the suite, and the same set of factories occurs with several
      // choices, so unit and encoder are added: Media Foundation and Quick Sync with unit 0 and
      // encoder 2 give "mfh265enc_qsvh265enc_Unit0Encoder2". An empty set starts with "None_".
      std::string name;
      for (const auto& factory : info.param.registered) name += factory + "_";
      return (name.empty() ? std::string("None_") : name) + unitAndEncoderName(info.param.unit, info.param.preferred);
    });

TEST(H265Availability, AsksForTheFactoriesThatAreWritten) {
  {
    ScopedHwEncoders encoders({"nvh265enc"});
    EXPECT_FALSE(cEncodingVideoH265Cfg().isAvailable());
    EXPECT_FALSE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(2)));
  }
  {
    ScopedHwEncoders encoders({"nvd3d11h265enc"});
    EXPECT_TRUE(cEncodingVideoH265Cfg().isAvailable());
    // 0 asks for any encoder, so the one that is registered is enough. The numbers 1 and 3 name
    // absent ones, and 4 names none at all.
    EXPECT_TRUE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(0)));
    EXPECT_TRUE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(2)));
    EXPECT_FALSE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(1)));
    EXPECT_FALSE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(3)));
    EXPECT_FALSE(cEncodingVideoH265Cfg::isH265EncoderAvailable(static_cast<H265Encoder>(4)));
  }
  // The stand-ins leave the registry as they found it.
  EXPECT_FALSE(cEncodingVideoH265Cfg().isAvailable());
  EXPECT_FALSE(isElementFactoryRegistered("nvh264enc"));
}

TEST(VideoPixelFormats, ByKindAndEncoder) {
  cEncodingVideoH264Cfg avc;
  // H.264 knows only "420"; the empty text is accepted too and asks for no particular format.
  EXPECT_TRUE(avc.setPixelFormat("420"));
  EXPECT_FALSE(avc.setPixelFormat("444"));
  EXPECT_TRUE(avc.setPixelFormat(""));
  cEncodingVideoH265Cfg hevc;
  // With no H.265 encoder registered there are no supported formats, so even "420" is refused.
  EXPECT_FALSE(hevc.setPixelFormat("420"));
  {
    ScopedHwEncoders encoders({"mfh265enc"});
    // The same object gives different answers in the two blocks: the list is worked out from the
    // registry at each call, not kept from construction.
    EXPECT_EQ(hevc.getSupportedPixelFormats(), (std::vector<std::string>{"420", "420-10"}));
    EXPECT_FALSE(hevc.setPixelFormat("444"));
  }
  {
    ScopedHwEncoders encoders({"nvd3d11h265enc"});
    EXPECT_EQ(hevc.getSupportedPixelFormats(), (std::vector<std::string>{"420", "420-10", "444", "444-10"}));
    EXPECT_TRUE(hevc.setPixelFormat("444-10"));
  }
  EXPECT_FALSE(cEncodingVideoRawCfg().setPixelFormat("420"));
}

// setMaxResolution of H.264 and H.265, with and without the testing variable.
struct MaxCase {
  bool ignore;
  uint32_t width, height;
  // Whether the setter returns true. Cutting a value down to the bound counts as accepted; only a
  // value beyond the scaler's range is refused.
  bool accepted;
  // What is stored afterwards. After a refusal these are the construction values, 3840 x 2160.
  uint32_t maxWidth, maxHeight;
};

// The prefix keeps apart rows that share a size: 5000 x 0 occurs as "Bounded5000x0" and as
// "Unbounded5000x0".
std::string maxCaseName(const MaxCase& c) {
  return std::string(c.ignore ? "Unbounded" : "Bounded") + std::to_string(c.width) + "x" + std::to_string(c.height);
}

void PrintTo(const MaxCase& c, std::ostream* os) { *os << maxCaseName(c); }

class BoundedMaxResolution : public ::testing::TestWithParam<MaxCase> {};

TEST_P(BoundedMaxResolution, StoresTheBoundedValues) {
  const MaxCase& c = GetParam();
  // Set before the configurations are made and kept for the whole body, so construction and setter
  // see the same environment.
  ScopedEnv env(kIgnoreMax, c.ignore ? "" : nullptr);
  cEncodingVideoH264Cfg avc;
  cEncodingVideoH265Cfg hevc;
  // The casts give both pointers one type, which the braced list needs, and the calls then go
  // through the common base.
  for (cEncodingVideoCfg* cfg : {static_cast<cEncodingVideoCfg*>(&avc), static_cast<cEncodingVideoCfg*>(&hevc)}) {
    EXPECT_EQ(cfg->setMaxResolution(c.width, c.height), c.accepted);
    EXPECT_EQ(cfg->getMaxWidth(), c.maxWidth);
    EXPECT_EQ(cfg->getMaxHeight(), c.maxHeight);
  }
}

// Each side is bounded by itself, without keeping the proportions: 200000 x 5 becomes 3840 x 5.
// While the bound holds, 0 stands for the maximum of that side; with the variable set, 0 is stored
// as 0. The largest side accepted is 99999.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedMaxResolution,
    ::testing::Values(MaxCase{false, 5000, 0, true, 3840, 2160}, MaxCase{false, 1280, 720, true, 1280, 720},
                      MaxCase{false, 0, 0, true, 3840, 2160}, MaxCase{false, 3840, 2161, true, 3840, 2160},
                      MaxCase{false, 1, 2160, true, 1, 2160}, MaxCase{false, 200000, 5, true, 3840, 5},
                      // An empty value counts: the variable is present.
                      MaxCase{true, 5000, 0, true, 5000, 0}, MaxCase{true, 7680, 4320, true, 7680, 4320},
                      MaxCase{true, 99999, 99999, true, 99999, 99999},
                      // Beyond the scaler's range the parser would drop the bound.
                      MaxCase{true, 100000, 0, false, 3840, 2160}),
    [](const auto& info) { return maxCaseName(info.param); });

// The variable affects only what setMaxResolution stores. A configuration on which it was never
// called keeps 3840 x 2160.
TEST(BoundedMaxResolution, ConstructionValueStaysWithTheVariable) {
  ScopedEnv env(kIgnoreMax, "1");
  ScopedHwEncoders encoders({"mfh265enc"});
  EXPECT_EQ(
      h264(0, 0, 30, 1, 5000)->getDescription().rfind("qorvideoscale n-threads=4 max-width=3840 max-height=2160 ! ", 0),
      0u);
  auto wide = h264(0, 0, 30, 1, 5000);
  wide->setMaxResolution(5000, 0);
  EXPECT_EQ(wide->getDescription().rfind("qorvideoscale n-threads=4 max-width=5000 max-height=0 ! videoscale", 0), 0u);
  auto raw = std::make_shared<cEncodingVideoRawCfg>();
  // One side out of range refuses the whole call: the valid width of 1 is not stored either, and
  // the raw kind stays at its own construction value of 0.
  EXPECT_FALSE(raw->setMaxResolution(1, 100000));
  EXPECT_EQ(raw->getMaxWidth(), 0u);
}

// A refused value must leave the earlier setting in force, so after each refusal the getter or the
// encoder text is checked as well as the result and the log.
TEST(VideoSetters, RefuseValuesTheEncoderCannotTake) {
  qortest::LogCapture log;
  cEncodingVideoH264Cfg cfg;
  // 4294968 kbps is 704 bits per second once wrapped in 32 bits.
  EXPECT_FALSE(cfg.setBitrate(4294968));
  EXPECT_EQ(cfg.getBitrate(), 5000u);
  EXPECT_TRUE(log.contains("Invalid video bitrate [4294968] kbps"));
  // The largest value that fits: 4294967 x 1000 = 4294967000, just below the 32-bit limit of
  // 4294967295.
  EXPECT_TRUE(cfg.setBitrate(4294967));
  EXPECT_NE(cfg.getEncoderElement().find("openh264enc bitrate=4294967000 "), std::string::npos);
  // Only negative counts are refused; zero is a valid request for threads and slices. The text
  // below still shows the default of 4 for both.
  EXPECT_FALSE(cfg.setThreads(-1));
  EXPECT_FALSE(cfg.setSlices(-2));
  EXPECT_NE(cfg.getEncoderElement().find("multi-thread=4 num-slices=4 "), std::string::npos);
  EXPECT_TRUE(log.contains("Invalid number of threads [-1]"));
  EXPECT_TRUE(log.contains("Invalid number of slices [-2]"));
}

TEST(VideoSetters, FramerateAndGetters) {
  cEncodingVideoRawCfg cfg;
  EXPECT_EQ(cfg.getCodecName(), "raw");
  EXPECT_DOUBLE_EQ(cfg.getFramerate(), 30.0);
  cfg.setFramerate(30000, 1001);
  EXPECT_NEAR(cfg.getFramerate(), 29.97, 0.001);
  // A zero on either side means no frame rate. Both parts are cleared, and getFramerate then gives
  // 0.0 instead of dividing by zero.
  cfg.setFramerate(0, 1);
  EXPECT_EQ(cfg.getFramerateNum(), 0u);
  EXPECT_EQ(cfg.getFramerateDen(), 0u);
  EXPECT_EQ(cfg.getFramerate(), 0.0);
  // The names match those in the written fragments, so they can be used to find the running
  // elements.
  EXPECT_EQ(cfg.getRateElement().getName(), "video-rate-element");
  EXPECT_EQ(cfg.getRateElement().getKind(), ElementKindVideoRate);
  EXPECT_EQ(cfg.getQueueElement().getName(), "video-encoding-queue-out");
  EXPECT_EQ(cfg.getIdentityElement().getName(), "video-encoding-identity-out");
  EXPECT_EQ(cEncodingVideoJpegCfg().getCodecName(), "jpeg");
  // The H.265 kind starts with a maximum already set, unlike the raw kind, which starts at 0.
  EXPECT_EQ(cEncodingVideoH265Cfg().getMaxWidth(), 3840u);
}

// An application-fed window of a given size.
class AppWindow : public cCaptureVideoAppSrc {
 public:
  // Parameters and members share their names; in the initializer list the outer name is the member
  // and the inner one the parameter. Rate and pixel shape are fixed below, so only the size varies
  // between rows.
  AppWindow(int32_t w, int32_t h) : w(w), h(h) {}
  std::string getSourceElement() override { return "appsrc"; }
  int32_t getWidth() override { return w; }
  int32_t getHeight() override { return h; }
  int32_t getFramerateNumerator() override { return 30; }
  int32_t getFramerateDenominator() override { return 1; }
  int32_t getPixelAspectRatioNumerator() override { return 1; }
  int32_t getPixelAspectRatioDenominator() override { return 1; }
  bool isAutoTimestamp() override { return true; }
  int32_t w, h;
};

// The rows agree with a limit of 4096 x 2304 = 9437184 pixels and with each side multiplied by
// limit over area, then cut to a whole number. 5120 x 2880 is 14745600 pixels, a factor of 0.64,
// so 3276.8 and 1843.2 become 3276 x 1843. An area equal to the limit is left alone.
TEST(ReduceAppWindowResolution, KeepsTheAreaWithinTheLimit) {
  struct Case {
    int32_t w, h;
    uint32_t width, height;  // 0 x 0: left alone
  };
  // 65536 x 65536 is 0 in 32 bits and would slip through.
  for (const Case& c :
       {Case{5120, 2880, 3276, 1843}, Case{4096, 2304, 0, 0}, Case{65536, 65536, 144, 144}, Case{1920, 1080, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    qortest::LogCapture log;
    cEncodingVideoH264Cfg cfg;
    cfg.reduceAppWindowResolution(std::make_shared<AppWindow>(c.w, c.h));
    EXPECT_EQ(cfg.getWidth(), c.width);
    EXPECT_EQ(cfg.getHeight(), c.height);
    // The message must appear exactly for the windows that were resized, so an unchanged size is
    // also silent.
    EXPECT_EQ(log.contains("Current window resolution is too high, resizing"), c.width != 0);
  }
  cEncodingVideoH264Cfg cfg;
  // A source that is not fed by an application is not resized; the configuration keeps its unset
  // width of 0.
  cfg.reduceAppWindowResolution(std::make_shared<enctest::TestVideoSource>());
  EXPECT_EQ(cfg.getWidth(), 0u);
}

}  // namespace
