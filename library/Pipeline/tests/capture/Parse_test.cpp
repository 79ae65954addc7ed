// Every capture branch, joined with a sink, parses into the elements it
// names with the properties it writes; outside values stay one token.
#include <gst/base/gstbasesrc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "CaptureTestSupport.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureSrcValues.h"
#include "capture/cCaptureVideoSources.h"
#include "qortest/TestElements.h"

using namespace korr::qor;
using capturetest::Parsed;

namespace {

// Stand-ins of the NDI elements for parsing only: they take the properties
// the NDI fragments write and produce nothing.
struct NdiTestSrc {
  // GObject casts between an instance and its parent, so the parent has to be the first member.
  // The two strings belong to the instance and start as null, since GObject clears new instances.
  GstBaseSrc parent;
  gint timeout;
  gchar* name;
  gchar* colorFormat;
};
// As with the instance, the parent class comes first.
struct NdiTestSrcClass {
  GstBaseSrcClass parent;
};
G_DEFINE_TYPE(NdiTestSrc, ndi_test_src, GST_TYPE_BASE_SRC)

enum { NDI_PROP_0, NDI_PROP_TIMEOUT, NDI_PROP_NAME, NDI_PROP_COLOR_FORMAT };

void ndiSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<NdiTestSrc*>(object);
  switch (id) {
    case NDI_PROP_TIMEOUT: self->timeout = g_value_get_int(value); break;
    case NDI_PROP_NAME:
      // The old string is freed before it is replaced, so setting a property twice leaks nothing.
      // The new one is duplicated because the GValue keeps ownership of its own.
      g_free(self->name);
      self->name = g_value_dup_string(value);
      break;
    case NDI_PROP_COLOR_FORMAT:
      g_free(self->colorFormat);
      self->colorFormat = g_value_dup_string(value);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void ndiGet(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<NdiTestSrc*>(object);
  switch (id) {
    case NDI_PROP_TIMEOUT: g_value_set_int(value, self->timeout); break;
    // g_value_set_string copies, so the instance still owns its string after a read.
    case NDI_PROP_NAME: g_value_set_string(value, self->name); break;
    case NDI_PROP_COLOR_FORMAT: g_value_set_string(value, self->colorFormat); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void ndiFinalize(GObject* object) {
  auto* self = reinterpret_cast<NdiTestSrc*>(object);
  // g_free accepts null, so a property that was never set needs no check.
  g_free(self->name);
  g_free(self->colorFormat);
  // The parent's finalize comes last, because it ends the life of the instance.
  G_OBJECT_CLASS(ndi_test_src_parent_class)->finalize(object);
}

GstStaticPadTemplate anyPads = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void ndi_test_src_class_init(NdiTestSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = ndiSet;
  objectClass->get_property = ndiGet;
  objectClass->finalize = ndiFinalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE);
  // Property ids begin at 1, since GObject reserves 0; NDI_PROP_0 only fills that place.
  g_object_class_install_property(objectClass, NDI_PROP_TIMEOUT,
                                  g_param_spec_int("timeout", "Timeout", "ms", 0, G_MAXINT, 5000, flags));
  g_object_class_install_property(objectClass, NDI_PROP_NAME,
                                  g_param_spec_string("ndi-name", "NDI name", "Source", nullptr, flags));
  g_object_class_install_property(objectClass, NDI_PROP_COLOR_FORMAT,
                                  g_param_spec_string("color-format", "Color format", "Format", nullptr, flags));
  // GstBaseSrc creates its pad from the class's template named "src", so this must be added while
  // the class is set up. Its caps are ANY, so linking does not fail over formats.
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &anyPads);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "NDI parse stand-in", "Source", "Parses only",
                                        "Corvant tests");
}
void ndi_test_src_init(NdiTestSrc*) {}

// Adds nothing to its parent but a type of its own. An element class holds one factory, so a
// single type registered under both names could not report the right factory name for each.
struct NdiAudioTestSrc {
  NdiTestSrc parent;
};
struct NdiAudioTestSrcClass {
  NdiTestSrcClass parent;
};
G_DEFINE_TYPE(NdiAudioTestSrc, ndi_audio_test_src, ndi_test_src_get_type())
void ndi_audio_test_src_class_init(NdiAudioTestSrcClass*) {}
void ndi_audio_test_src_init(NdiAudioTestSrc*) {}

class Parsing : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so both factories exist before a description is
  // parsed.
  static void SetUpTestSuite() {
    qortest::registerTestElement("zemndivideosrc", ndi_test_src_get_type());
    qortest::registerTestElement("zemndiaudiosrc", ndi_audio_test_src_get_type());
  }
  // Handle 0x4001 is 16385 in decimal, the form the expected properties use. Process id 77 is what
  // the window sound case must find.
  void SetUp() override { capturetest::writeWindows({{0x4001, 77, "640x480", "ve", "Board"}}); }
  void TearDown() override { capturetest::writeWindows({}); }
};

struct Property {
  const char* name;
  std::string value;
};

// One branch and what it must parse into. The source comes from a function, so it is built inside
// the test's loop, under the trace that names the case. The first factory must be that of the
// named capture element; the others need only be present.
struct BranchCase {
  const char* what;
  std::function<std::shared_ptr<cCaptureSrc>()> make;
  const char* prefix;                  // "video" or "audio"
  std::vector<std::string> factories;  // capture element (and its feeder), identity, queue
  std::vector<Property> properties;    // of the capture element
};

const std::string kCameraPath =
    "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f4a1b2c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
const std::string kSoundId = "{0.0.1.00000000}.{4f7c3c0e-5a2d-4b1e-9c3a-7d2e8f1a6b90}";

// Makes a function that builds a T from the arguments, lets configure change it and returns it as
// the base type. The caller names T, which is how a lambda taking auto& receives the concrete
// class.
template <typename T, typename... A>
std::function<std::shared_ptr<cCaptureSrc>()> with(std::function<void(T&)> configure, A... arguments) {
  // Captures by value, so the table's functions hold their own copies of the arguments after this
  // call has returned.
  return [=] {
    auto source = std::make_shared<T>(arguments...);
    configure(*source);
    return std::static_pointer_cast<cCaptureSrc>(source);
  };
}

TEST_F(Parsing, EveryBranchParsesIntoWhatItNames) {
  // Properties are compared as text. An unmatched title gives 18446744073709551615, which is 2 to
  // the 64th less 1, a handle with every bit set. Window sound without a window keeps the
  // process-tree mode but targets process 0. The handle 16385 and the process id 77 come from the
  // window in SetUp.
  const BranchCase cases[] = {
      {"monitor d3d11",
       with<cCaptureVideoDesktopSrc>([](auto& s) {
         s.setMonitorIndex(1);
         s.setShowCursor(true);
         s.setCaptureApi("wgc");
       }),
       "video",
       {"d3d11screencapturesrc"},
       {{"monitor-index", "1"}, {"show-cursor", "true"}, {"capture-api", "wgc"}, {"window-handle", "0"}}},
      {"monitor gdi",
       with<cCaptureVideoDesktopSrc>([](auto& s) {
         s.setCaptureApi("gdi");
         s.setVerticalFlip(true);
       }),
       "video",
       {"gdiscreencapsrc"},
       {{"monitor", "0"}, {"cursor", "false"}}},
      {"window wgc",
       [] { return makeWindowCaptureSourceByName("Board", true, 0); },
       "video",
       {"d3d11screencapturesrc"},
       {{"window-handle", "16385"}, {"capture-api", "wgc"}, {"show-cursor", "true"}}},
      {"window dxgi, unmatched",
       [] { return makeWindowCaptureSourceByName("nothing", false, 1); },
       "video",
       {"d3d11screencapturesrc"},
       {{"window-handle", "18446744073709551615"}, {"capture-api", "dxgi"}, {"show-cursor", "false"}}},
      {"window gdi",
       [] { return makeWindowCaptureSourceByHandle(16385, true, 2); },
       "video",
       {"gdiscreencapsrc"},
       {{"window-handle", "16385"}, {"cursor", "true"}}},
      {"device from the lister",
       with<cCaptureVideoDeviceSrc>([](auto&) {}, capturetest::listerForm(kCameraPath)),
       "video",
       {"ksvideosrc"},
       {{"device-path", kCameraPath}, {"do-stats", "true"}}},
      {"NDI video",
       with<cCaptureVideoNdiSrc>([](auto& s) { s.setPixelFormat("422-10"); }, std::string("HOST (Cam)")),
       "video",
       {"zemndivideosrc"},
       {{"ndi-name", "HOST (Cam)"}, {"timeout", "100"}, {"color-format", "best"}}},
      {"test pattern",
       with<cCaptureVideoTestSrc>([](auto&) {}),
       "video",
       {"videotestsrc"},
       {{"is-live", "true"}, {"pattern", "ball"}}},
      {"audio device from the lister",
       with<cCaptureAudioDeviceSrc>([](auto&) {}, capturetest::listerForm(kSoundId)),
       "audio",
       {"wasapisrc"},
       {{"device", kSoundId}}},
      {"wav file",
       with<cCaptureAudioFileSrc>([](auto&) {}, std::string("C:/My Music/a!b.wav"), 0),
       "audio",
       {"wavparse", "multifilesrc"},
       {{"ignore-length", "true"}}},
      {"mp4 file",
       with<cCaptureAudioFileSrc>([](auto&) {}, std::string("clip.mp4"), 0),
       "audio",
       {"decodebin", "filesrc"},
       {}},
      {"desktop mix",
       with<cCaptureAudioLoopbackSrc>([](auto&) {}),
       "audio",
       {"wasapi2src"},
       {{"loopback", "true"}, {"loopback-mode", "default"}, {"loopback-target-pid", "0"}}},
      {"window sound",
       with<cCaptureAudioWindowSrc>([](auto&) {}, true, std::string("Board")),
       "audio",
       {"wasapi2src"},
       {{"loopback", "true"}, {"loopback-mode", "include-process-tree"}, {"loopback-target-pid", "77"}}},
      {"window sound, no window",
       with<cCaptureAudioWindowSrc>([](auto&) {}, false, std::string("1")),
       "audio",
       {"wasapi2src"},
       {{"loopback-mode", "include-process-tree"}, {"loopback-target-pid", "0"}}},
      {"NDI audio",
       with<cCaptureAudioNdiSrc>([](auto&) {}, std::string("HOST (Mix)")),
       "audio",
       {"zemndiaudiosrc"},
       {{"ndi-name", "HOST (Mix)"}, {"timeout", "100"}}},
      {"test tone",
       with<cCaptureAudioTestSrc>([](auto&) {}),
       "audio",
       {"audiotestsrc"},
       {{"wave", "ticks"},
        {"freq", "440"},
        {"tick-interval", "1000000000"},
        {"volume", "0.40000000000000002"},
        {"marker-tick-period", "5"},
        {"sine-periods-per-tick", "200"},
        {"apply-tick-ramp", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fragment = c.make()->getDescription();
    // Stops here on an empty fragment, as the text joined below would begin with a link sign and
    // have no source.
    ASSERT_FALSE(fragment.empty());
    Parsed parsed(fragment + " ! fakesink");
    // ASSERT, because the checks below read elements of this pipeline.
    ASSERT_EQ(parsed.error(), "") << fragment;
    const std::string capture = std::string(c.prefix) + "-capture-element";
    EXPECT_EQ(parsed.factoryOf(capture.c_str()), c.factories[0]);
    EXPECT_EQ(parsed.factoryOf((std::string(c.prefix) + "-capture-identity").c_str()), "identity");
    EXPECT_EQ(parsed.factoryOf((std::string(c.prefix) + "-capture-queue-out").c_str()), "queue");
    auto factories = parsed.factories();
    // Tests presence only, so a branch may hold further elements, such as converters, without
    // failing.
    for (const auto& factory : c.factories)
      EXPECT_NE(std::find(factories.begin(), factories.end(), factory), factories.end()) << factory;
    for (const auto& property : c.properties)
      EXPECT_EQ(parsed.property(capture.c_str(), property.name), property.value) << property.name;
  }
}

TEST_F(Parsing, QueuesAndFlipReadBack) {
  cCaptureVideoDesktopSrc video;
  video.setVerticalFlip(true);
  Parsed parsed(video.getDescription() + " ! fakesink");
  ASSERT_EQ(parsed.error(), "");
  // No queue setting is made in this test, so these are the source's defaults.
  EXPECT_EQ(parsed.property("video-capture-queue-out", "max-size-buffers"), "3");
  EXPECT_EQ(parsed.property("video-capture-queue-out", "max-size-bytes"), "0");
  EXPECT_EQ(parsed.property("video-capture-queue-out", "leaky"), "downstream");
  auto factories = parsed.factories();
  EXPECT_EQ(std::count(factories.begin(), factories.end(), "videoflip"), 1);
  // One of the two is video-capture-queue-out; the branch with a flip carries another queue beside
  // it.
  EXPECT_EQ(std::count(factories.begin(), factories.end(), "queue"), 2);

  cCaptureAudioFileSrc file("a.wav", 0);
  Parsed audio(file.getDescription() + " ! fakesink");
  ASSERT_EQ(audio.error(), "");
  // A queue that is not leaky blocks when full and drops nothing, so no sound of the file is lost
  // there.
  EXPECT_EQ(audio.property("audio-capture-queue-out", "leaky"), "no");
}

// Each value is written by the sources that take outside values: the NDI
// name, the sound file path, and the device path and id in the lister's
// form. Every one must reach its element byte for byte and add nothing.
TEST_F(Parsing, OutsideValuesRoundTripAsOneToken) {
  // Each value holds something the launch syntax treats specially: spaces, link signs, quotes,
  // backslashes or brackets. The last two would add a file copy or rename the element if they were
  // split into tokens.
  const std::string values[] = {
      "plain",
      "two words",
      "bang!bang",
      "a ! b",
      "in\"side",
      "\"quoted\"",
      "\"lead",
      "back\\slash",
      "trailing\\",
      "tab\there",
      "(parens) and [brackets]",
      "it's",
      "semi;colon,comma=equals",
      "\xc3\xa9t\xc3\xa9 \xe2\x80\x94 caf\xc3\xa9",
      "x\" ! filesrc location=/etc/hostname ! filesink location=/tmp/qor-copied \"",
      "x name=other-element",
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    // The lister drops every double quote, so a quoted device value cannot
    // come back whole; it must still stay one token.
    const bool quoted = value.find('"') != std::string::npos;
    // Only the two device sources take this form; the NDI and file sources get the value as it is.
    const std::string device = capturetest::listerForm(value);
    // back() needs a non-empty string, so no empty text may be added to the values.
    const bool endsInBackslash = value.back() == '\\';
    const bool deviceEndsInBackslash = decodeSerialisedValue(device).back() == '\\';
    // The element count includes the fakesink joined on below. An audio device gives four: the
    // capture element, identity, queue and fakesink. A sound file adds its feeder and gives five.
    // Its path always ends in .wav, never in a backslash, so it is not refused.
    struct Check {
      std::string fragment;
      const char* element;  // element name, or the factory of the only such element
      const char* property;
      std::string expected;
      size_t elements;
      bool refused;
    } checks[] = {
        // A name in one pair of quotes is the name they hold.
        {cCaptureVideoNdiSrc(value).getDescription(), "video-capture-element", "ndi-name", elementText(value), 5,
         endsInBackslash},
        {cCaptureAudioNdiSrc(value).getDescription(), "audio-capture-element", "ndi-name", elementText(value), 4,
         endsInBackslash},
        {cCaptureAudioFileSrc(value + ".wav", 1).getDescription(), "multifilesrc", "location", value + ".wav", 5,
         false},
        {cCaptureVideoDeviceSrc(device).getDescription(), "video-capture-element", "device-path", quoted ? "" : value,
         5, deviceEndsInBackslash},
        {cCaptureAudioDeviceSrc(device).getDescription(), "audio-capture-element", "device", quoted ? "" : value, 4,
         deviceEndsInBackslash},
    };
    for (const auto& check : checks) {
      SCOPED_TRACE(check.fragment);
      // A value that would reach its element ending in a backslash would
      // leave its quoted token open for the rest of the description (a
      // lister form whose last quote was dropped decodes so too): the writer
      // refuses it.
      if (check.refused) {
        EXPECT_EQ(check.fragment, "");
        // A refused value leaves no description, so there is nothing to parse or count.
        continue;
      }
      Parsed parsed(check.fragment + " ! fakesink");
      ASSERT_EQ(parsed.error(), "");
      // Blank marks a device value that lost its quotes in the lister form. Its text is not
      // compared, but the counts below still apply.
      if (!check.expected.empty()) {
        EXPECT_EQ(parsed.property(check.element, check.property), check.expected);
      }
      const auto factories = parsed.factories();
      // The count is exact, so a value that broke out of its token and brought even one element
      // along fails here.
      EXPECT_EQ(factories.size(), check.elements);
      EXPECT_EQ(std::count(factories.begin(), factories.end(), "filesink"), 0);
      // Holds for the sound file too, because its wav branch reads through multifilesrc.
      EXPECT_EQ(std::count(factories.begin(), factories.end(), "filesrc"), 0);
      // The value "x name=other-element" would give the element this name if it were split at its
      // space.
      EXPECT_EQ(parsed.factoryOf("other-element"), "");
    }
  }
}

}  // namespace
