// Argument lines as a web API start's "pipelineParams" carries them: bytes
// through the option table and its checks, the builder and the launch
// description, as the pipelines of the web API are made.
//
// The oracle, for every line that builds: the description parses again
// without a word from the parser, and it is the description of the same
// arguments with every outside text (device ids, NDI names, file paths, the
// URL, the Opus and RTSP settings) replaced by a plain value of the same
// role: the same elements, with the same fixed names, links and properties,
// but for the properties that carry those texts, which hold the text given as
// a description that gives it as it stands hands it over (one pair of quotes
// around plain text taken off, nothing else changed). A value that adds an
// element, a link or a property, or that reaches its element changed, stops
// the fuzzer with both descriptions.
#include <fcntl.h>
#include <gst/gst.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ArgumentString.h"
#include "QorPipelineBuilder.h"
#include "QorStaticPlugins.h"
#include "capture/cCaptureAudioSources.h"
#include "capture/cCaptureSrcValues.h"
#include "qor/GstRef.h"
#include "qortest/Wav.h"
#include "streaming/cStreamingCfg.h"

using namespace korr::qor;

namespace {

// Where the oracle reports: standard error as it was at the start, while
// the parse and the build write theirs to nowhere.
int reportFd = 2;
int quietFd = -1;

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// The fixtures' folder goes when the run ends: libFuzzer leaves through
// exit(), which runs the destructors of statics, and the oracle through
// abort(), which does not.
struct FixtureFolder {
  std::string path;
  void remove() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
    path.clear();
  }
  ~FixtureFolder() { remove(); }
} fixtureFolder;

[[noreturn]] void fail(const std::string& what, const std::string& line, const std::string& details) {
  const std::string text = "argument-line oracle: " + what + "\n  line: " + printable(line) + "\n" + details + "\n";
  (void)!::write(reportFd, text.data(), text.size());
  fixtureFolder.remove();
  std::abort();
}

// The parse and the build speak on standard error (a refused line, the
// framework's warnings); thousands of inputs a minute would bury a report.
class Quiet {
 public:
  Quiet() {
    std::fflush(stderr);
    saved = ::dup(2);
    ::dup2(quietFd, 2);
  }
  ~Quiet() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved = -1;
};

void writeFile(const std::string& name, const std::string& bytes) { std::ofstream(name, std::ios::binary) << bytes; }

// The files a line may name, in the working folder of the run: plain ones
// for the reference, and names that hold launch syntax.
void makeFixtures() {
  char folder[] = "/tmp/qor-argument-fuzz-XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  fixtureFolder.path = folder;
  if (::chdir(folder) != 0) std::abort();
  const std::string sound = qortest::wavFile(44100);
  for (const char* name :
       {"plain.wav", "a.wav", "b b.wav", "x\" ! filesink location=pwn name=x \".wav", "50%.wav", "NULL"})
    writeFile(name, sound);
  for (const char* name : {"plain.mp4", "a.mp4", "a.mp3", "a.WAV", "noextension"}) writeFile(name, sound);
  writeFile("empty.wav", "");
  writeFile("header.wav", sound.substr(0, 44));
  ::mkdir("folder", 0700);
}

// Elements the framework named itself ("videoconvert12"): the number is a
// process-wide counter, and only a fixed name is part of a description.
bool autoNamed(const std::string& name, const std::string& factory) {
  if (name.compare(0, factory.size(), factory) != 0 || name.size() == factory.size()) return false;
  return std::all_of(name.begin() + static_cast<long>(factory.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string factoryOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory ? GST_OBJECT_NAME(factory) : G_OBJECT_TYPE_NAME(element);
}

std::string keyOf(GstElement* element) {
  const std::string factory = factoryOf(element);
  const std::string name = GST_OBJECT_NAME(element);
  return autoNamed(name, factory) ? factory : factory + "(" + name + ")";
}

// The properties that carry the outside texts, by the element that has them.
const std::map<std::string, std::set<std::string>> kOutsideProperties = {
    {"ksvideosrc", {"device-path"}},
    {"zemndivideosrc", {"ndi-name"}},
    {"zemndiaudiosrc", {"ndi-name"}},
    {"wasapisrc", {"device"}},
    // Not a text of the line but looked up by the excluded name each build:
    // a process that comes or goes between two builds changes it.
    {"wasapi2src", {"loopback-target-pid"}},
    {"multifilesrc", {"location"}},
    {"filesrc", {"location"}},
    {"filesink", {"location"}},
    {"opusenc", {"audio-type", "bandwidth", "bitrate-type"}},
    {"rtmp2sink", {"location"}},
    {"rtspclientsink", {"location", "protocols"}},
    {"srtsink", {"uri", "streamid"}},
};

// Properties a sink works out from its URL when the URL is set (host,
// port, stream name): masked like the URL, which is itself compared with
// the text given, but holding no text of the line as such.
const std::map<std::string, std::set<std::string>> kDerivedProperties = {
    {"rtmp2sink",
     {"host", "port", "application", "stream", "scheme", "username", "password", "secure-token", "extra-connect-args",
      "flash-version", "tls-validation-flags"}},
    {"rtspclientsink", {"user-id", "user-pw", "proxy", "proxy-id", "proxy-pw"}},
    {"srtsink",
     {"localaddress", "localport", "mode", "passphrase", "pbkeylen", "latency", "poll-timeout", "wait-for-connection",
      "authentication", "auto-reconnect", "keep-listening"}},
};

bool derived(const std::string& factory, const char* property) {
  const auto it = kDerivedProperties.find(factory);
  return it != kDerivedProperties.end() && it->second.count(property);
}

bool comparable(GType type) {
  const GType fundamental = G_TYPE_FUNDAMENTAL(type);
  return fundamental == G_TYPE_BOOLEAN || fundamental == G_TYPE_INT || fundamental == G_TYPE_UINT ||
         fundamental == G_TYPE_LONG || fundamental == G_TYPE_ULONG || fundamental == G_TYPE_INT64 ||
         fundamental == G_TYPE_UINT64 || fundamental == G_TYPE_FLOAT || fundamental == G_TYPE_DOUBLE ||
         fundamental == G_TYPE_ENUM || fundamental == G_TYPE_FLAGS || fundamental == G_TYPE_STRING ||
         type == GST_TYPE_CAPS || type == GST_TYPE_FRACTION;
}

std::string valueText(GstElement* element, GParamSpec* spec) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), spec->name, &value);
  std::string text;
  if (G_VALUE_HOLDS_STRING(&value)) {
    const char* raw = g_value_get_string(&value);
    text = raw ? "\"" + printable(raw) + "\"" : "(none)";
  } else {
    gchar* serialised = gst_value_serialize(&value);
    text = serialised ? serialised : "(none)";
    g_free(serialised);
  }
  g_value_unset(&value);
  return text;
}

// Every element of the parsed description, one sorted line each: what it
// is, its properties (those that carry outside texts masked) and its links.
struct Shape {
  std::string text;
  // element key -> property -> value, for the masked properties.
  std::map<std::string, std::map<std::string, std::string>> outside;
};

Shape shapeOf(GstElement* pipeline) {
  std::vector<std::string> lines;
  Shape shape;
  auto it = gst::adopt(gst_bin_iterate_recurse(GST_BIN(pipeline)));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    const std::string factory = factoryOf(element);
    const std::string key = keyOf(element);
    const auto outside = kOutsideProperties.find(factory);
    std::string line = key + " in " + keyOf(GST_ELEMENT(GST_OBJECT_PARENT(element))) + " {";
    guint count = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    for (guint i = 0; i < count; ++i) {
      GParamSpec* spec = specs[i];
      if (!(spec->flags & G_PARAM_READABLE) || (spec->flags & G_PARAM_DEPRECATED)) continue;
      if (!comparable(spec->value_type) || std::strcmp(spec->name, "name") == 0) continue;
      const std::string value = valueText(element, spec);
      if (outside != kOutsideProperties.end() && outside->second.count(spec->name)) {
        shape.outside[key][spec->name] = value;
        line += std::string(" ") + spec->name + "=*";
      } else if (derived(factory, spec->name)) {
        line += std::string(" ") + spec->name + "=~";
      } else {
        line += std::string(" ") + spec->name + "=" + value;
      }
    }
    g_free(specs);
    line += " }";
    auto pads = gst::adopt(gst_element_iterate_src_pads(element));
    GValue padItem = G_VALUE_INIT;
    while (gst_iterator_next(pads.get(), &padItem) == GST_ITERATOR_OK) {
      auto* pad = GST_PAD(g_value_get_object(&padItem));
      if (GstPad* peer = gst_pad_get_peer(pad)) {
        GstElement* other = gst_pad_get_parent_element(peer);
        // The inside of a ghost pad belongs to no element and is numbered
        // process-wide.
        line += " " + std::string(GST_PAD_NAME(pad)) + "->" +
                (other ? keyOf(other) + "." + GST_PAD_NAME(peer) : std::string("(ghost pad)"));
        if (other) gst_object_unref(other);
        gst_object_unref(peer);
      }
      g_value_reset(&padItem);
    }
    g_value_unset(&padItem);
    lines.push_back(line);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) shape.text += line + "\n";
  return shape;
}

struct Parsed {
  gst::ElementRef pipeline;
  std::string error;
};

Parsed parseDescription(const std::string& description) {
  GError* error = nullptr;
  Parsed parsed{gst::retain(gst_parse_launch(description.c_str(), &error)), ""};
  if (error) parsed.error = error->message;
  g_clear_error(&error);
  // A description of one element parses as that element alone.
  if (parsed.pipeline && !GST_IS_BIN(parsed.pipeline.get())) {
    auto bin = gst::retain(gst_pipeline_new(nullptr));
    gst_bin_add(GST_BIN(bin.get()), parsed.pipeline.get());
    parsed.pipeline = std::move(bin);
  }
  return parsed;
}

// The same arguments with every outside text replaced by a plain value that
// the decoders read as the original (the same source, file type and output
// kind).
cAppArguments plainTwin(const cAppArguments& given) {
  cAppArguments twin = given;
  switch (given.getVideoSourceKind()) {
    case VideoSourceKind::INPUT: twin.videoSourceId = "plain-camera"; break;
    case VideoSourceKind::NDI: twin.videoSourceId = "plain-ndi-video"; break;
    default: break;
  }
  const std::string audioId = given.getAudioSourceId();
  switch (given.getAudioSourceKind()) {
    case AudioSourceKind::NDI: twin.audioSourceId = "plain-ndi-audio"; break;
    case AudioSourceKind::FILE: {
      const int32_t type =
          cCaptureAudioFileSrc(given.getAudioSourceFilePath(), given.getAudioFileFormat()).getReadType();
      twin.audioSourceFilePath = type == cCaptureAudioFileSrc::kTypeMp4 ? "plain.mp4" : "plain.wav";
      break;
    }
    case AudioSourceKind::DEFAULT:
    case AudioSourceKind::BLACKMAGIC:
      if (audioId != "auto" && audioId != "-1") twin.audioSourceId = "plain-microphone";
      break;
    default: break;
  }
  twin.audioType = "generic";
  twin.audioBandwidth = "fullband";
  twin.audioBitrateType = "constrained-vbr";
  twin.protocol = "tcp";
  if (!given.getSnapshotPath().empty()) twin.snapshotPath = "plain-snapshot.jpg";
  switch (given.getStreamingKind()) {
    case StreamingKind::RTMP: twin.url = "rtmp://plain/live/key"; break;
    case StreamingKind::RTSP: twin.url = "rtsp://plain/live"; break;
    case StreamingKind::SRT: twin.url = "srt://plain:9000?streamid=plain"; break;
    default: break;
  }
  return twin;
}

std::string printfLiteral(const std::string& path) {
  std::string format;
  for (char c : path) format += c == '%' ? std::string("%%") : std::string(1, c);
  return format;
}

std::string quotedText(const std::string& text) { return "\"" + printable(text) + "\""; }

// What a sink given the URL text directly holds: the URL sinks keep their
// own reading of it (the query in an order of their own, nothing at all of
// a URL they cannot read), and the description must bring the same.
std::string heldBy(const char* factory, const char* property, const std::string& text) {
  auto sink = gst::retain(gst_element_factory_make(factory, nullptr));
  if (!sink) return quotedText(text);
  g_object_set(sink.get(), property, text.c_str(), nullptr);
  gchar* held = nullptr;
  g_object_get(sink.get(), property, &held, nullptr);
  const std::string value = held ? quotedText(held) : "(none)";
  g_free(held);
  return value;
}

// What each outside property must hold: the text the line gave, as its
// element gets it. Enumerations are read back by their own type.
void checkOutsideValues(const cAppArguments& given, const Shape& shape, const std::string& line,
                        const std::string& details) {
  std::map<std::string, std::string> expected;  // "factory.property" -> value text
  const VideoSourceKind video = given.getVideoSourceKind();
  if (video == VideoSourceKind::INPUT)
    expected["ksvideosrc.device-path"] = quotedText(deviceElementText(given.getVideoSourceId()));
  if (video == VideoSourceKind::NDI)
    expected["zemndivideosrc.ndi-name"] = quotedText(elementText(given.getVideoSourceId()));
  const AudioSourceKind audio = given.getAudioSourceKind();
  if (audio == AudioSourceKind::NDI)
    expected["zemndiaudiosrc.ndi-name"] = quotedText(elementText(given.getAudioSourceId()));
  if (audio == AudioSourceKind::DEFAULT || audio == AudioSourceKind::BLACKMAGIC)
    expected["wasapisrc.device"] = quotedText(deviceElementText(given.getAudioSourceId()));
  if (audio == AudioSourceKind::FILE) {
    const std::string path = elementText(given.getAudioSourceFilePath());
    expected["multifilesrc.location"] = quotedText(printfLiteral(path));
    expected["filesrc.location"] = quotedText(path);
  }
  expected["filesink.location"] = quotedText(elementText(given.getSnapshotPath()));
  const std::string url = elementText(given.getUrl());
  expected["rtmp2sink.location"] = heldBy("rtmp2sink", "location", url);
  expected["rtspclientsink.location"] = heldBy("rtspclientsink", "location", url);
  cStreamingSrtCfg srt;
  if (srt.setUrl(given.getUrl())) {
    expected["srtsink.uri"] = heldBy("srtsink", "uri", elementText(srt.getUri()));
    expected["srtsink.streamid"] = quotedText(elementText(srt.getStreamId()));
  }
  const std::map<std::string, std::string> enumerated = {
      {"opusenc.audio-type", elementText(given.getAudioType())},
      {"opusenc.bandwidth", elementText(given.getAudioBandwidth())},
      {"opusenc.bitrate-type", elementText(given.getAudioBitrateType())},
      {"rtspclientsink.protocols", elementText(given.getProtocol())}};
  for (const auto& [key, properties] : shape.outside) {
    const std::string factory = key.substr(0, key.find('('));
    for (const auto& [property, value] : properties) {
      const std::string which = factory + "." + property;
      const auto text = expected.find(which);
      if (text != expected.end()) {
        if (value != text->second) fail(which + " holds " + value + ", not " + text->second, line, details);
        continue;
      }
      const auto choice = enumerated.find(which);
      if (choice == enumerated.end()) continue;
      auto element = gst::retain(gst_element_factory_make(factory.c_str(), nullptr));
      GParamSpec* spec =
          element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), property.c_str()) : nullptr;
      if (!spec) continue;
      GValue parsed = G_VALUE_INIT;
      g_value_init(&parsed, spec->value_type);
      if (!gst_value_deserialize(&parsed, choice->second.c_str()))
        fail(which + " was set from [" + printable(choice->second) + "], which it cannot read", line, details);
      gchar* wanted = gst_value_serialize(&parsed);
      const std::string wantedText = wanted ? wanted : "";
      g_free(wanted);
      g_value_unset(&parsed);
      if (value != wantedText) fail(which + " holds " + value + ", not " + wantedText, line, details);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_setenv("GST_DEBUG", "0", TRUE);
  reportFd = ::dup(2);
  quietFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(reportFd)));
  gst_init(nullptr, nullptr);
  qorapp::registerStaticPlugins();
  makeFixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  cAppArguments given;
  BuiltPipeline built;
  BuiltPipeline reference;
  cAppArguments twin;
  {
    Quiet quiet;
    if (given.parseArgumentString(line, false) != status::Success) return 0;
    try {
      built = buildPipelineFromArguments(given);
    } catch (const std::invalid_argument&) {
      return 0;  // a monitor or window id that is no number: refused with its text
    } catch (const std::out_of_range&) {
      return 0;
    }
    if (built.status != status::Success) return 0;
    twin = plainTwin(given);
    reference = buildPipelineFromArguments(twin);
  }
  const std::string description = built.pipeline->getLaunchDescription();
  const std::string referenceDescription =
      reference.pipeline ? reference.pipeline->getLaunchDescription() : std::string("(no pipeline)");
  const std::string details =
      "  description: " + printable(description) + "\n  reference:   " + printable(referenceDescription);
  if (reference.status != status::Success)
    fail("the line builds, its plain twin does not (" + std::to_string(reference.status) + ")", line, details);

  Parsed again = parseDescription(description);
  if (!again.error.empty() || !again.pipeline) fail("the description parses with: " + again.error, line, details);
  Parsed plain = parseDescription(referenceDescription);
  if (!plain.error.empty() || !plain.pipeline) fail("the reference parses with: " + plain.error, line, details);
  const Shape shape = shapeOf(again.pipeline.get());
  const Shape plainShape = shapeOf(plain.pipeline.get());
  if (shape.text != plainShape.text)
    fail("the description holds other elements, links or properties than the reference", line,
         details + "\n  elements:\n" + shape.text + "  reference elements:\n" + plainShape.text);
  checkOutsideValues(given, shape, line, details);
  return 0;
}
