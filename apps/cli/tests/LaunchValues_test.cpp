// Outside values (device ids, names, paths, URLs, encoder settings) reach
// their elements as a description that gives them as they stand would give
// them (one pair of quotes around plain text taken off, everything else byte
// for byte) or are refused: generated values of every byte class, two of
// them in one description so that a token left open by the first would
// swallow the second, parsed for real; the element count must be what the
// writers wrote and every property what was given.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QorPipelineBuilder.h"
#include "QorStaticPlugins.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureSrcValues.h"
#include "capture/cCaptureVideoSources.h"
#include "core/QorTextUtils.h"
#include "encoding/cEncodingAudioCfg.h"
#include "qor/GstRef.h"
#include "qortest/TestElements.h"
#include "streaming/QorUrl.h"
#include "streaming/cStreamingCfg.h"

using namespace korr::qor;

namespace {

// An element with one text property per name the writers use: it stands in
// for the elements that judge their values (URL sinks, the NDI sources,
// enumerations of the encoder), so that what is compared is what the launch
// parser handed over.
constexpr const char* kRecorderProperties[] = {"ndi-name",     "timeout",     "color-format",  "bitrate",
                                               "bitrate-type", "audio-type",  "bandwidth",     "frame-size",
                                               "location",     "max-bitrate", "protocols",     "tcp-timeout",
                                               "uri",          "streamid",    "auto-reconnect"};
constexpr int kRecorderPropertyCount = sizeof kRecorderProperties / sizeof kRecorderProperties[0];

struct QorTestRecorder {
  GstElement parent;
  gchar* values[kRecorderPropertyCount];
};
struct QorTestRecorderClass {
  GstElementClass parent;
};

G_DEFINE_TYPE(QorTestRecorder, qor_test_recorder, GST_TYPE_ELEMENT)

GstStaticPadTemplate recorderSink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate recorderSrc = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void qor_test_recorder_init(QorTestRecorder* self) {
  for (auto& value : self->values) value = nullptr;
  gst_element_add_pad(GST_ELEMENT(self), gst_pad_new_from_static_template(&recorderSrc, "src"));
}

GstPad* recorderRequestPad(GstElement* element, GstPadTemplate* templ, const gchar*, const GstCaps*) {
  GstPad* pad = gst_pad_new_from_template(templ, nullptr);
  gst_element_add_pad(element, pad);
  return pad;
}

void recorderSet(GObject* object, guint id, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<QorTestRecorder*>(object);
  g_free(self->values[id - 1]);
  self->values[id - 1] = g_value_dup_string(value);
}

void recorderGet(GObject* object, guint id, GValue* value, GParamSpec*) {
  g_value_set_string(value, reinterpret_cast<QorTestRecorder*>(object)->values[id - 1]);
}

void recorderFinalize(GObject* object) {
  for (auto& value : reinterpret_cast<QorTestRecorder*>(object)->values) g_free(value);
  G_OBJECT_CLASS(qor_test_recorder_parent_class)->finalize(object);
}

void qor_test_recorder_class_init(QorTestRecorderClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = recorderSet;
  object->get_property = recorderGet;
  object->finalize = recorderFinalize;
  for (int i = 0; i < kRecorderPropertyCount; ++i) {
    const char* name = kRecorderProperties[i];
    g_object_class_install_property(object, i + 1, g_param_spec_string(name, name, "", nullptr, G_PARAM_READWRITE));
  }
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &recorderSink);
  gst_element_class_add_static_pad_template(element, &recorderSrc);
  element->request_new_pad = recorderRequestPad;
  gst_element_class_set_static_metadata(element, "Test recorder", "Testing", "Keeps its text properties", "tests");
}

// Random values: every byte class, with quotes and backslashes at both ends
// and in runs; now and then one pair of quotes around text that holds
// neither, and the word the framework reads as no text.
class ValueGenerator {
 public:
  explicit ValueGenerator(uint32_t seed) : random(seed) {}

  std::string next() {
    switch (pick(0, 11)) {
      case 0: return "NULL";
      case 1: {
        std::string inside = any();
        inside.erase(std::remove_if(inside.begin(), inside.end(), [](char c) { return c == '"' || c == '\\'; }),
                     inside.end());
        return "\"" + inside + "\"";
      }
      default: return any();
    }
  }

 private:
  std::string any() {
    std::string value = run(pick(0, 3));
    const int length = pick(0, 12);
    for (int i = 0; i < length; ++i) value += piece();
    value += run(pick(0, 3));
    return value;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

  std::string run(int count) {
    static const char edges[] = {'\\', '"', '\'', ' ', '!'};
    std::string text;
    const char c = edges[pick(0, sizeof edges - 1)];
    for (int i = 0; i < count; ++i) text += pick(0, 3) == 0 ? edges[pick(0, sizeof edges - 1)] : c;
    return text;
  }

  std::string piece() {
    static const std::string syntax = "\\\"' !=,.;:/?&#()[]{}<>|*+@%$~`^";
    static const std::string blanks = " \t\n\r";
    switch (pick(0, 6)) {
      case 0: return std::string(1, static_cast<char>(pick('a', 'z')));
      case 1: return std::string(1, static_cast<char>(pick('0', '9')));
      case 2: return std::string(1, syntax[pick(0, static_cast<int>(syntax.size()) - 1)]);
      case 3: return std::string(1, blanks[pick(0, static_cast<int>(blanks.size()) - 1)]);
      case 4: return std::string(1, static_cast<char>(pick(1, 31)));  // control bytes, no NUL
      case 5: {
        // A character beyond ASCII, as UTF-8.
        gchar utf8[8];
        const gint length = g_unichar_to_utf8(static_cast<gunichar>(pick(0x80, 0xD7FF)), utf8);
        return std::string(utf8, static_cast<size_t>(length));
      }
      default:
        // Now and then a byte that is no UTF-8.
        return pick(0, 9) == 0 ? std::string(1, static_cast<char>(pick(0x80, 0xFF))) : std::string(1, '\x7F');
    }
  }

  std::mt19937 random;
};

std::string replaceFirst(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string replaceLast(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.rfind(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What one fragment writer makes of its outside values: the fragment (empty
// when it refused them) and, per property, the value its element must get.
struct Written {
  std::string fragment;
  std::vector<std::pair<std::string, std::string>> expected;  // property, value
  bool shouldRefuse = false;
};

struct Writer {
  const char* name;
  // Where the fragment stands: 's' source ("X ! fakesink"), 'm' middle
  // ("audiotestsrc ! X ! fakesink"), 'k' sink ("fakesrc ! X").
  char position;
  std::vector<std::string> recorded;  // factory names replaced by the recorder
  std::function<Written(const std::string&, const std::string&)> write;
};

bool ok(const std::string& value) { return isLaunchWritable(value); }

std::vector<Writer> writers() {
  return {
      {"VideoDevicePath",
       's',
       {},
       [](const std::string& a, const std::string&) {
         cCaptureVideoDeviceSrc source(a);
         return Written{source.getSourceElement(),
                        {{"device-path", deviceElementText(a)}},
                        !isDeviceLaunchWritable(a) || a.empty()};
       }},
      {"VideoNdiName",
       's',
       {"zemndivideosrc"},
       [](const std::string& a, const std::string&) {
         cCaptureVideoNdiSrc source(a);
         return Written{source.getSourceElement(), {{"ndi-name", elementText(a)}}, !ok(a) || a.empty()};
       }},
      {"AudioDeviceId",
       's',
       {},
       [](const std::string& a, const std::string&) {
         cCaptureAudioDeviceSrc source(a);
         return Written{
             source.getSourceElement(), {{"device", deviceElementText(a)}}, !isDeviceLaunchWritable(a) || a.empty()};
       }},
      {"AudioWavPath",
       's',
       {},
       [](const std::string& a, const std::string&) {
         cCaptureAudioFileSrc source(a, 1);
         // The wav reader takes its location as a printf format: each % doubled names the file a.
         std::string format;
         for (char c : elementText(a)) format += c == '%' ? std::string("%%") : std::string(1, c);
         return Written{source.getSourceElement(), {{"location", format}}, !ok(a) || a.empty()};
       }},
      {"AudioMp4Path",
       's',
       {},
       [](const std::string& a, const std::string&) {
         cCaptureAudioFileSrc source(a, 2);
         return Written{source.getSourceElement(), {{"location", elementText(a)}}, !ok(a) || a.empty()};
       }},
      {"AudioNdiName",
       's',
       {"zemndiaudiosrc"},
       [](const std::string& a, const std::string&) {
         cCaptureAudioNdiSrc source(a);
         return Written{source.getSourceElement(), {{"ndi-name", elementText(a)}}, !ok(a) || a.empty()};
       }},
      {"OpusSettings",
       'm',
       {"opusenc"},
       [](const std::string& a, const std::string& b) {
         cEncodingAudioOpusCfg opus;
         opus.setAudioType(a);
         opus.setBandwidth(b);
         opus.setBitrateType(a + b);
         return Written{
             opus.getEncoderElement(),
             {{"audio-type", elementText(a)}, {"bandwidth", elementText(b)}, {"bitrate-type", elementText(a + b)}},
             !ok(a) || !ok(b)};
       }},
      {"SnapshotPath",
       'k',
       {},
       [](const std::string& a, const std::string&) {
         cStreamingFileCfg file(a);
         return Written{file.getSinkElement(), {{"location", elementText(a)}}, !ok(a)};
       }},
      {"RtmpUrl",
       'k',
       {"rtmp2sink"},
       [](const std::string& a, const std::string& b) {
         cStreamingRtmpCfg rtmp;
         // Now and then the whole URL in one pair of quotes.
         const std::string url = b.size() % 2 ? "rtmp://host/live/" + a : "\"rtmp://host/live/" + a + "\"";
         const bool accepted = rtmp.setUrl(url);
         return Written{accepted ? rtmp.getSinkElement() : "",
                        {{"location", elementText(url)}},
                        !ok(url) || !streamingUrlProblem(elementText(url)).empty()};
       }},
      {"RtspUrlAndTransport",
       'k',
       {"rtspclientsink"},
       [](const std::string& a, const std::string& b) {
         cStreamingRtspCfg rtsp;
         const std::string url = b.size() % 2 ? "rtsp://host/" + a : "\"rtsp://host/" + a + "\"";
         const bool accepted = rtsp.setUrl(url);
         rtsp.setProtocols(b);
         return Written{accepted ? rtsp.getSinkElement() : "",
                        {{"location", elementText(url)}, {"protocols", elementText(b)}},
                        !ok(url) || !streamingUrlProblem(elementText(url)).empty() || !ok(b)};
       }},
      {"SrtUrl",
       'k',
       {"srtsink"},
       [](const std::string& a, const std::string& b) {
         cStreamingSrtCfg srt;
         // A stream id in quotes, or the word NULL, as it stands.
         const bool whole = a == "NULL" || (a.size() >= 2 && a.front() == '"' && a.back() == '"');
         const bool accepted = srt.setUrl("srt://host:9000/" + b + "?streamid=" + (whole ? a : "x" + a));
         // What setUrl derived from the URL is what must arrive.
         return Written{accepted ? srt.getSinkElement() : "",
                        {{"uri", elementText(srt.getUri())}, {"streamid", elementText(srt.getStreamId())}},
                        !accepted};
       }},
  };
}

// The fragment inside a description of its own, a second copy given distinct
// fixed names so that two of them fit in one bin.
std::string placed(const Writer& writer, std::string fragment, bool second) {
  for (const std::string& factory : writer.recorded)
    fragment = replaceFirst(fragment, factory + " ", "qortestrecorder ");
  if (second) {
    // The fixed names stand before (the muxer) and after (the sink) the values.
    fragment = replaceFirst(fragment, "name=muxer", "name=muxer-2");
    fragment = replaceLast(fragment, "name=streaming-out-element", "name=streaming-out-element-2");
  }
  switch (writer.position) {
    case 's': return fragment + " ! fakesink";
    case 'm': return "audiotestsrc ! " + fragment + " ! fakesink";
    default: return "fakesrc ! " + fragment;
  }
}

struct Parsed {
  gst::ElementRef pipeline;
  std::string error;
};

Parsed parse(const std::string& description) {
  GError* error = nullptr;
  Parsed parsed{gst::retain(gst_parse_launch(description.c_str(), &error)), ""};
  if (error) parsed.error = error->message;
  g_clear_error(&error);
  return parsed;
}

// Every element of the bin, its children's children included.
std::vector<gst::ElementRef> allElements(GstElement* bin) {
  std::vector<gst::ElementRef> found;
  auto it = gst::adopt(gst_bin_iterate_recurse(GST_BIN(bin)));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
    found.push_back(gst::retain(GST_ELEMENT(g_value_get_object(&item))));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  return found;
}

// The values of a text property over all elements that have it.
std::vector<std::string> propertyValues(GstElement* bin, const std::string& property) {
  std::vector<std::string> values;
  for (const auto& element : allElements(bin)) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), property.c_str());
    if (!spec || spec->value_type != G_TYPE_STRING) continue;
    gchar* value = nullptr;
    g_object_get(element.get(), property.c_str(), &value, nullptr);
    if (value) values.emplace_back(value);
    g_free(value);
  }
  std::sort(values.begin(), values.end());
  return values;
}

std::string printable(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

class LaunchValues : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    qorapp::registerStaticPlugins();
    qortest::registerTestElement("qortestrecorder", qor_test_recorder_get_type());
    // The NDI sources are not part of this build: a recorder answers to
    // their name (a real element, once there, keeps it).
    qortest::registerTestElement("zemndivideosrc", qor_test_recorder_get_type());
  }
};

TEST_F(LaunchValues, GeneratedValuesArriveByteForByteOrAreRefused) {
  const uint32_t seed = 20240611;
  ValueGenerator generate(seed);
  int refused = 0, parsed = 0;
  for (const Writer& writer : writers()) {
    // What the writer writes for plain values: the element count every
    // description of it must give.
    const Written plainA = writer.write("plain-a", "plain-b");
    const Written plainB = writer.write("plain-c", "plain-d");
    Parsed reference = parse(placed(writer, plainA.fragment, false) + " " + placed(writer, plainB.fragment, true));
    ASSERT_EQ(reference.error, "") << writer.name;
    const size_t elementCount = allElements(reference.pipeline.get()).size();

    for (int round = 0; round < 300; ++round) {
      const std::string a1 = generate.next(), b1 = generate.next(), a2 = generate.next(), b2 = generate.next();
      const Written first = writer.write(a1, b1);
      const Written second = writer.write(a2, b2);
      const std::string what = std::string(writer.name) + " with [" + printable(a1) + "] [" + printable(b1) +
                               "] then [" + printable(a2) + "] [" + printable(b2) + "] (seed " + std::to_string(seed) +
                               ")";
      ASSERT_EQ(first.fragment.empty(), first.shouldRefuse) << what;
      ASSERT_EQ(second.fragment.empty(), second.shouldRefuse) << what;
      if (first.fragment.empty() || second.fragment.empty()) {
        ++refused;
        continue;
      }
      ++parsed;
      const std::string description =
          placed(writer, first.fragment, false) + " " + placed(writer, second.fragment, true);
      Parsed result = parse(description);
      ASSERT_EQ(result.error, "") << what << "\n" << printable(description);
      ASSERT_EQ(allElements(result.pipeline.get()).size(), elementCount) << what << "\n" << printable(description);
      for (size_t i = 0; i < first.expected.size(); ++i) {
        const std::string& property = first.expected[i].first;
        std::vector<std::string> wanted = {first.expected[i].second, second.expected[i].second};
        std::sort(wanted.begin(), wanted.end());
        ASSERT_EQ(propertyValues(result.pipeline.get(), property), wanted) << what << ": " << property << "\n"
                                                                           << printable(description);
      }
    }
  }
  // The generator must reach both outcomes.
  EXPECT_GT(refused, 100);
  EXPECT_GT(parsed, 1000);
}

// The engine's arguments as a command line would give them, checks run.
cAppArguments commandLine(std::vector<std::string> elements) {
  elements.insert(elements.begin(), "Corvant");
  std::vector<char*> argv;
  for (auto& element : elements) argv.push_back(element.data());
  argv.push_back(nullptr);
  cAppArguments arguments;
  EXPECT_EQ(arguments.parse(static_cast<int>(elements.size()), argv.data(), false), 0);
  return arguments;
}

// A value that no description can carry is refused before any parse: 3 for
// a configuration value, 101 for a URL. So is a value a setter refuses.
TEST_F(LaunchValues, BuilderRefusesWhatCannotReachItsElement) {
  const std::string fake = "--streaming-protocol=fake";
  struct Case {
    std::vector<std::string> elements;
    QorStatus expected;
  } cases[] = {
      {{"--video-source-type=input", "--video-source-id=cam\\", "--audio-source-id=-1", fake}, 3},
      {{"--video-source-type=ndi", "--video-source-id=studio\\", "--audio-source-id=-1", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=mic\\", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=ndi", "--audio-source-id=studio\\", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=file", "--audio-source-file-path=/music/a.wav\\", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-type=voice\\", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-bandwidth=fullband\\", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=-1", "--protocol=tcp\\", "rtsp://127.0.0.1/x"}, 3},
      {{"--streaming-protocol=snapshot", "--snapshot-path=/tmp/shot.jpg\\", "--audio-source-id=-1"}, 3},
      // The crafted pair: a path that would leave its token open, then a
      // name whose quote would close it and add a file writer.
      {{"--video-source-type=ndi", "--video-source-id=\" ! filesink location=/tmp/qor-pwned name=x \"",
        "--audio-source-type=file", "--audio-source-file-path=x.wav\\", fake},
       3},
      {{"--video-source-type=test", "--audio-source-id=-1", "rtmp://127.0.0.1/live/key\\"}, 101},
      {{"--video-source-type=test", "--audio-source-id=-1", "rtsp://127.0.0.1/live\\"}, 101},
      {{"--video-source-type=test", "--audio-source-id=-1", "srt://127.0.0.1:9000?streamid=live\\&latency=20"}, 101},
      // Setters that refuse the value given.
      {{"--video-source-type=test", "--audio-source-id=-1", "--bitrate=-1", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=-1", "--bitrate=0", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=-1", "--bitrate=4294968", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=-1", "--num-threads-video-encoding=-1", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=-1", "--num-slices-h264-encoding=-4", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-bitrate=3999", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-bitrate=651000", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-codec=aac", "--audio-bitrate-aac=-64000",
        fake},
       3},
      // Values at the edges of what the setters take are built.
      {{"--video-source-type=test", "--audio-source-id=-1", "--bitrate=1", fake}, 0},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-bitrate=4000", fake}, 0},
      {{"--video-source-type=test", "--audio-source-type=test", "--audio-bitrate=650000", fake}, 0},
      {{"--video-source-type=test", "--audio-source-id=-1", "--num-threads-video-encoding=0",
        "--num-slices-h264-encoding=0", fake},
       0},
      {{"--video-source-type=ndi", "--video-source-id=back\\slash", "--audio-source-id=-1", fake}, 0},
  };
  for (auto& c : cases) {
    std::string what;
    for (const auto& element : c.elements) what += element + " ";
    BuiltPipeline built = buildPipelineFromArguments(commandLine(c.elements));
    EXPECT_EQ(built.status, c.expected) << what;
    if (c.expected != 0) {
      EXPECT_EQ(built.pipeline, nullptr) << what;
    }
  }
  EXPECT_FALSE(g_file_test("/tmp/qor-pwned", G_FILE_TEST_EXISTS));
}

// An empty name or id where the source needs one would be written as
// nothing, and a piece written as nothing joins the pieces around it in
// another way (an audio branch chained after the output, a description that
// starts with a link): refused before anything is parsed with 3. Values that
// are absent, special ("auto", "-1", "none") or not used by the source
// chosen keep their meaning, and so does a name no process has.
TEST_F(LaunchValues, EmptyNamesAndIdsAreRefusedBeforeAnyParse) {
  const std::string fake = "--streaming-protocol=fake";
  const std::string rtmp = "rtmp://127.0.0.1/live/x";
  const std::string rtsp = "rtsp://127.0.0.1/live";
  const std::string srt = "srt://127.0.0.1:9000?streamid=live";
  struct Case {
    std::vector<std::string> elements;
    QorStatus expected;
  } cases[] = {
      // The audio device id, with every output that takes audio.
      {{"--video-source-type=test", "--audio-source-id=", fake}, 3},
      {{"--video-source-type=test", "--audio-source-id=", fake, "--skip-encoding"}, 3},
      {{"--video-source-type=test", "--audio-source-id=", rtmp}, 3},
      {{"--video-source-type=test", "--audio-source-id=", rtsp}, 3},
      {{"--video-source-type=test", "--audio-source-id=", srt}, 3},
      {{"--video-source-type=test", "--audio-source-module=default", "--audio-source-id=", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=blackmagic", "--audio-source-id=", fake}, 3},
      // The other sources that need a name or an id.
      {{"--video-source-type=input", "--video-source-id=", "--audio-source-id=-1", fake}, 3},
      {{"--video-source-type=ndi", "--video-source-id=", "--audio-source-id=-1", fake}, 3},
      {{"--video-source-type=ndi", "--video-source-id=", "--audio-source-id=-1", rtmp}, 3},
      {{"--video-source-type=test", "--audio-source-type=ndi", "--audio-source-id=", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=window", "--audio-source-id=", fake}, 3},
      {{"--video-source-type=test", "--audio-source-type=window", "--audio-source-name=", "--audio-source-id=", fake},
       3},
  };
  for (auto& c : cases) {
    std::string what;
    for (const auto& element : c.elements) what += "[" + element + "] ";
    BuiltPipeline built = buildPipelineFromArguments(commandLine(c.elements));
    EXPECT_EQ(built.status, c.expected) << what;
    EXPECT_FALSE(built.pipeline) << what;
  }

  // An output URL given as the empty text writes no sink: the description
  // does not parse, with the audio branch as without it. The SRT output
  // reads its URL first and finds no srt scheme in it.
  const struct {
    std::vector<std::string> elements;
    QorStatus expected;
  } emptyUrls[] = {
      {{"--video-source-type=test", "--audio-source-id=-1", "--streaming-protocol=rtsp", ""}, 2},
      {{"--video-source-type=test", "--audio-source-id=-1", "--streaming-protocol=rtmp", ""}, 2},
      {{"--video-source-type=test", "--audio-source-type=test", "--streaming-protocol=rtsp", ""}, 2},
      {{"--video-source-type=test", "--audio-source-type=test", "--streaming-protocol=rtmp", ""}, 2},
      {{"--video-source-type=test", "--audio-source-id=-1", "--streaming-protocol=srt", ""}, 101},
  };
  for (auto& c : emptyUrls) {
    std::string what;
    for (const auto& element : c.elements) what += "[" + element + "] ";
    EXPECT_EQ(buildPipelineFromArguments(commandLine(c.elements)).status, c.expected) << what;
  }

  const std::vector<std::vector<std::string>> kept = {
      {"--video-source-type=ndi", "--audio-source-id=-1", fake},  // the NDI source named "0"
      // A name no process has: the whole desktop mix.
      {"--video-source-type=test", "--exclude-app-audio=", fake},
      {"--video-source-type=test", fake},  // "auto": the desktop mix
      {"--video-source-type=test", "--audio-source-id=auto", "--exclude-app-audio=none", fake},
      {"--video-source-type=test", "--audio-source-id=-1", "--exclude-app-audio=", fake},  // no desktop mix
      {"--video-source-type=test", "--audio-source-id=mic", "--exclude-app-audio=", fake},
      {"--video-source-type=test", "--video-source-id=", "--audio-source-type=test", "--audio-source-id=", fake},
  };
  for (const auto& elements : kept) {
    std::string what;
    for (const auto& element : elements) what += "[" + element + "] ";
    BuiltPipeline built = buildPipelineFromArguments(commandLine(elements));
    EXPECT_EQ(built.status, 0) << what;
  }
  // The window's title names the sound, not the empty id: no window holds
  // it here, so no process owns one, and that is a capture error.
  EXPECT_EQ(buildPipelineFromArguments(commandLine({"--video-source-type=test", "--audio-source-type=window",
                                                    "--audio-source-name=Player", "--audio-source-id=", fake}))
                .status,
            211);
}

// Generated device ids through the builder itself: the video device path and
// the audio device id share one description.
TEST_F(LaunchValues, GeneratedDeviceIdsThroughTheBuilder) {
  ValueGenerator generate(7);
  int built = 0;
  for (int round = 0; round < 200; ++round) {
    cAppArguments arguments = commandLine(
        {"--video-source-type=input", "--audio-source-id=x", "--streaming-protocol=fake", "--skip-encoding"});
    const std::string path = generate.next(), id = generate.next();
    arguments.videoSourceId = path;
    arguments.audioSourceId = id;
    const std::string what = "[" + printable(path) + "] [" + printable(id) + "]";
    BuiltPipeline result = buildPipelineFromArguments(arguments);
    const bool writable = !deviceElementText(path).empty() && isDeviceLaunchWritable(path) &&
                          isDeviceLaunchWritable(id) && id != "auto" && id != "-1" && !deviceElementText(id).empty();
    if (!writable) {
      EXPECT_NE(result.status, 0) << what;
      continue;
    }
    ASSERT_EQ(result.status, 0) << what;
    ++built;
    auto pipeline = result.pipeline->getElementRef();
    EXPECT_EQ(propertyValues(pipeline.get(), "device-path"), std::vector<std::string>{deviceElementText(path)}) << what;
    EXPECT_EQ(propertyValues(pipeline.get(), "device"), std::vector<std::string>{deviceElementText(id)}) << what;
  }
  EXPECT_GT(built, 50);
}

}  // namespace
