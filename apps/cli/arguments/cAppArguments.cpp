/*
 * Turns the elements of a command line or argument string into option texts and then into typed
 * settings. Both entry routes meet in parseVector, which normalizes letter case, records the
 * arguments, runs the option parser, fills absent fields with defaults and, unless told to skip
 * it, checks the result against the requested output. The options stay stored as optional text.
 * The getters decode that text at each call, so a codec corrected by the check is what later calls
 * see. Most comparisons are exact and lower case, which is why case is settled before parsing.
 */
#include "cAppArguments.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "QorStatus.h"
#include "core/QorLog.h"
#include "streaming/QorUrl.h"
#include "streaming/StreamingOutputs.h"

namespace korr::qor {
namespace {

// Elements that carry names, paths or URLs keep their case, value included.
bool keepsCase(std::string_view element) {
  static constexpr std::string_view kExempt[] = {"://",
                                                 "file",
                                                 "path",
                                                 "app",
                                                 "--video-source-name",
                                                 "--video-source-id",
                                                 "--audio-source-name",
                                                 "--audio-source-id"};
  for (std::string_view part : kExempt)
    if (element.find(part) != std::string_view::npos) return true;
  return false;
}

// Options whose value names a file: given as the next element, the value
// keeps its case there too, as it does in the name=value form (which holds
// "path" or "file"). On a case-sensitive file system another case is another
// file.
bool takesPathValue(std::string_view element) {
  static constexpr std::string_view kPathOptions[] = {"--snapshot-path", "--audio-source-file-path",
                                                      "--performance-test-cfg-file", "--performance-test-out-file"};
  for (std::string_view option : kPathOptions)
    if (element == option) return true;
  return false;
}

// The text is overwritten in the caller's storage and its length does not change. The cast to
// unsigned char is needed because tolower is undefined for negative char values, which bytes of
// UTF-8 text can be.
void lowerInPlace(char* element) {
  for (char* c = element; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
}

// An absent value equals no word, so callers can compare without testing for presence first.
bool is(const cAppArguments::Text& value, std::string_view word) { return value && *value == word; }
bool nonEmpty(const cAppArguments::Text& value) { return value && !value->empty(); }

// Only absence counts: an option given with empty text is present and keeps its empty value.
void setIfAbsent(cAppArguments::Text& field, const char* value) {
  if (!field) field = value;
}

// "auto" and absent mean 0 (let the source decide); otherwise the leading
// integer, as the C library reads it.
int32_t pixels(const cAppArguments::Text& value) {
  if (!value || *value == "auto") return 0;
  // Text without a leading number gives 0, the same as "auto", and "1280px" gives 1280. Negative
  // numbers pass through.
  long number = std::strtol(value->c_str(), nullptr, 10);
  // strtol saturates at the limits of long, which is wider than 32 bits on some platforms. There
  // "3000000000" would not survive the cast, so it is clamped to 2147483647.
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}

}  // namespace

// Help options are enabled only on this route; argument strings reach parseVector with them
// disabled. The elements of argv may be lowered in place, so they must be writable.
int cAppArguments::parse(int argc, char** argv, bool skipChecks) {
  return parseVector(argc, argv, skipChecks, HelpOptions::Enabled);
}

int cAppArguments::parseVector(int argc, char** argv, bool skipChecks, HelpOptions help) {
  // The records are reset but the option fields are not, so after a second parse the line and
  // elements describe that parse alone, while options from the first can still be in effect.
  argumentLine.clear();
  argumentElements.clear();
  bool pathValueNext = false;
  for (int i = 0; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    // An element that follows a path option is a value, even if it looks like an option itself. In
    // "--snapshot-path --snapshot-path Foo" the second element is the value, so "Foo" gets no
    // protection from it and becomes "foo".
    const bool isPathValue = pathValueNext;
    if (!isPathValue && !keepsCase(argv[i])) lowerInPlace(argv[i]);
    // Tested after lowering, so "--SNAPSHOT-PATH" is recognized too and the value after it keeps
    // its case. Index 0 is the program name and never announces a value.
    pathValueNext = i > 0 && !isPathValue && takesPathValue(argv[i]);
  }
  // Recorded after the case pass and before the option parser receives argv. Index 0 is left out,
  // and each element in the line is followed by a blank, the last one included.
  for (int i = 1; i < argc && argv; ++i) {
    if (!argv[i]) continue;
    argumentLine += argv[i];
    argumentLine += ' ';
    argumentElements.emplace_back(argv[i]);
  }

  std::vector<std::string> positional;
  if (!runOptionParser(argc, argv, help, positional)) return status::ArgumentsError;
  // Defaults come after the parser so that they fill only what is still absent. When the parser
  // fails, they are not filled in at all.
  fillDefaults();
  // Positional arguments are used only by the check, so skipping it also discards a URL given that
  // way.
  if (skipChecks) return status::Success;
  return check(positional);
}

// Expects the defaults to be filled in. It also changes fields: the URL, the codecs and the audio
// and window flags are settled here, so a parse that skips it leaves them as they were.
int cAppArguments::check(const std::vector<std::string>& positional) {
  videoWindowByName = nonEmpty(videoSourceName) ? 1 : 0;
  // These requests succeed without a URL, so they leave before one is demanded.
  if (version || listNdiSources || listSourceDevices || listWindows || ndiSupported || webApiMode)
    return status::Success;

  // The first positional argument replaces any URL already held; further ones are ignored.
  if (!positional.empty()) {
    url = positional.front();
  } else if (const StreamingKind asked = streamingKindOfOption(text(streamingProtocol));
             asked == StreamingKind::INVALID || isNetworkOutput(asked)) {
    // Only the outputs that go to no server do without a URL.
    QOR_LOG() << "Impossible to create a pipeline. The mandatory URL is missing";
    return status::InvalidStreamingUrl;
  }

  const StreamingKind kind = getStreamingKind();
  if (kind == StreamingKind::INVALID) {
    QOR_LOG() << "Impossible to create a pipeline: The URL " << text(url) << " is invalid or unsupported";
    return status::InvalidStreamingUrl;
  }
  // RTMP corrects the codecs instead of failing. An RTMP URL with no codec option arrives here
  // with the default "opus" and leaves with "aac".
  if (kind == StreamingKind::RTMP) {
    if (audioCodec && *audioCodec != "aac") {
      QOR_LOG() << "Opus audio codec is not supported by RTMP. Audio codec forced to AAC.";
      audioCodec = "aac";
    }
    if (getVideoCodec() == VideoCodec::H265) {
      QOR_LOG() << "The H.265 video codec is not supported by RTMP. Video codec forced to H.264.";
      videoCodec = "h264";
    }
  }
  // A performance test ends here, so the audio flags below keep their previous values.
  if (performanceTest) return status::Success;

  // The default id "auto" already differs from "-1", so audio is switched on unless the id is "-1"
  // and no name, file path or listed type asks for it. Nothing here switches it off.
  if (nonEmpty(audioSourceName) || (audioSourceId && *audioSourceId != "-1") || nonEmpty(audioSourceFilePath) ||
      is(audioSourceType, "ndi") || is(audioSourceType, "test") || is(audioSourceType, "file"))
    audioEnabled = 1;
  if (nonEmpty(audioSourceName)) audioWindowByName = 1;
  return status::Success;
}

// Values kept from an earlier parse count as present, so running this again does not reset them.
void cAppArguments::fillDefaults() {
  for (Text* field : {&framerate, &width, &height, &maxWidth, &maxHeight}) setIfAbsent(*field, "auto");
  setIfAbsent(videoCodec, "h264");
  setIfAbsent(url, "");
  setIfAbsent(videoSourceId, "0");
  setIfAbsent(videoSourceName, "");
  setIfAbsent(videoSourceType, "monitor");
  setIfAbsent(audioSourceType, "default");
  setIfAbsent(audioSourceFileFormat, "auto");
  setIfAbsent(protocol, "tcp");
  setIfAbsent(streamingProtocol, "auto");
  setIfAbsent(snapshotPath, "");
  setIfAbsent(audioSourceId, "auto");
  setIfAbsent(audioSourceName, "");
  setIfAbsent(audioSourceFilePath, "");
  setIfAbsent(audioCodec, "opus");
  setIfAbsent(excludeAppAudio, kDefaultExcludedApplication);
  setIfAbsent(audioBandwidth, "fullband");
  setIfAbsent(audioBitrateType, "constrained-vbr");
  setIfAbsent(audioType, "generic");
  for (Text* field : {&hdr, &captureCursor, &captureMouseClick}) setIfAbsent(*field, "false");
  setIfAbsent(listSourceDevicesPrintFormat, "json");
  setIfAbsent(statsPrintFormat, "plain");
  setIfAbsent(performanceTestCfgFile, "");
  setIfAbsent(performanceTestOutFile, "");
  for (Text* field : {&videoEncodingProcessingUnit, &h264Encoder, &h265Encoder}) setIfAbsent(*field, "auto");
  setIfAbsent(videoCaptureApi, kDefaultVideoCaptureApi);
}

// An explicit protocol wins over the URL; the scheme decides only when the protocol is "auto" or
// absent.
StreamingKind cAppArguments::getStreamingKind() const {
  const std::string protocolName = streamingProtocol.value_or("auto");
  if (protocolName != "auto") return streamingKindOfOption(protocolName);
  return streamingKindOfScheme(urlSchemeKind(getUrl()));
}

// Unknown text falls back to MONITOR without a log line, as "monitor" itself does.
VideoSourceKind cAppArguments::getVideoSourceKind() const {
  if (is(videoSourceType, "window")) return VideoSourceKind::WINDOW;
  if (is(videoSourceType, "ndi")) return VideoSourceKind::NDI;
  if (is(videoSourceType, "blackmagic")) return VideoSourceKind::BLACKMAGIC;
  if (is(videoSourceType, "test")) return VideoSourceKind::TEST;
  if (is(videoSourceType, "input")) return VideoSourceKind::INPUT;
  return VideoSourceKind::MONITOR;
}

AudioSourceKind cAppArguments::getAudioSourceKind() const {
  if (is(audioSourceType, "blackmagic")) return AudioSourceKind::BLACKMAGIC;
  if (is(audioSourceType, "test")) return AudioSourceKind::TEST;
  if (is(audioSourceType, "window")) return AudioSourceKind::WINDOW;
  if (is(audioSourceType, "ndi")) return AudioSourceKind::NDI;
  if (is(audioSourceType, "file")) return AudioSourceKind::FILE;
  return AudioSourceKind::DEFAULT;
}

int cAppArguments::getAudioFileFormat() const {
  if (is(audioSourceFileFormat, "wav")) return 1;
  if (is(audioSourceFileFormat, "mp4")) return 2;
  return 0;
}

// Unknown text is logged at each call and read as H.264, but the stored text is not changed.
VideoCodec cAppArguments::getVideoCodec() const {
  if (!videoCodec || *videoCodec == "h264") return VideoCodec::H264;
  if (*videoCodec == "h265") return VideoCodec::H265;
  QOR_LOG() << "The video codec [" << *videoCodec << "] is unknown. The default video codec [h264] will be used.";
  return VideoCodec::H264;
}

namespace {

// One encoder or processing-unit choice from its option text: absent or
// "auto" is Auto, a known name its choice, any other text Auto with a log
// line that names the text.
template <typename Choice>
Choice decodeChoice(const cAppArguments::Text& text, std::initializer_list<std::pair<const char*, Choice>> known,
                    const char* subject, const char* fallback) {
  if (!text || *text == "auto") return Choice::Auto;
  // The comparison is by content and exact, so a name known for one codec can be unknown for
  // another: "openh264" is a choice for H.264 but gives Auto for H.265.
  for (const auto& [name, choice] : known)
    if (*text == name) return choice;
  QOR_LOG() << subject << " [" << *text << "] is unknown or not supported. " << fallback;
  return Choice::Auto;
}

}  // namespace

H264Encoder cAppArguments::getH264Encoder() const {
  // The template argument must be spelled out, since it cannot be deduced from the nested braces.
  return decodeChoice<H264Encoder>(h264Encoder, {{"openh264", H264Encoder::OpenH264}, {"nvidia", H264Encoder::Nvidia}},
                                   "the video encoder", "The default video encoder will be used.");
}

H265Encoder cAppArguments::getH265Encoder() const {
  return decodeChoice<H265Encoder>(h265Encoder,
                                   {{"mediafoundation", H265Encoder::MediaFoundation},
                                    {"nvidia", H265Encoder::Nvidia},
                                    {"quicksync", H265Encoder::QuickSync}},
                                   "The H.265 video encoder", "The default video encoder will be used.");
}

ProcessingUnit cAppArguments::getProcessingUnit() const {
  return decodeChoice<ProcessingUnit>(videoEncodingProcessingUnit,
                                      {{"cpu", ProcessingUnit::Cpu}, {"gpu", ProcessingUnit::Gpu}},
                                      "the processing unit", "The default processing unit will be use");
}

std::string cAppArguments::getVideoCaptureApi() const {
  if (!videoCaptureApi) return kDefaultVideoCaptureApi;
  if (*videoCaptureApi == "wgc" || *videoCaptureApi == "dxgi" || *videoCaptureApi == "gdi") return *videoCaptureApi;
  QOR_LOG() << "The video capture API [" << *videoCaptureApi << "] is unknown. The default API ["
            << kDefaultVideoCaptureApi << "] will be use.";
  return kDefaultVideoCaptureApi;
}

StatsPrintFormat cAppArguments::getStatsPrintFormat() const {
  std::string format = text(statsPrintFormat);
  // Works on a copy, so the stored text keeps its case and "JSON" is accepted however the field
  // was set.
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (format == "plain") return StatsPrintFormat::PLAIN;
  if (format == "json") return StatsPrintFormat::JSON;
  QOR_LOG() << "[" << format << "] is an invalid statistics output format."
            << " Fallback to the default plain format."
            << " Accepted formats are plain and json.";
  return StatsPrintFormat::PLAIN;
}

bool cAppArguments::getFramerate(int& num, int& den) const {
  // Stored first so that "auto" or absent text yields 30/1. The result is true on every path,
  // including text that cannot be parsed.
  num = 30;
  den = 1;
  if (!framerate || *framerate == "auto") return true;
  if (!parseFraction(*framerate, num, den, true)) {
    QOR_LOG() << "framerate [" << *framerate << "] is invald."
              << " The --framerate parameters accepts only positive integer (i.e 30) and positive fractionnal number"
                 " (i.e 30000/1001)."
              << " The default framerate [30/1] will be use." << '\n';
  }
  return true;
}

int32_t cAppArguments::getWidthPixels() const { return pixels(width); }
int32_t cAppArguments::getHeightPixels() const { return pixels(height); }
int32_t cAppArguments::getMaxWidthPixels() const { return pixels(maxWidth); }
int32_t cAppArguments::getMaxHeightPixels() const { return pixels(maxHeight); }

// Only the exact text "true" switches these flags on; "1" or "yes" reads as false.
bool cAppArguments::isCaptureCursor() const { return is(captureCursor, "true"); }
bool cAppArguments::isHdr() const { return is(hdr, "true"); }
bool cAppArguments::isCaptureMouseClick() const { return is(captureMouseClick, "true"); }
// Absent counts as AAC, but once the defaults are filled in the field holds "opus" unless another
// codec was chosen.
bool cAppArguments::isAudioCodecAac() const { return !audioCodec || *audioCodec == "aac"; }

// "UNDEFINED" appears only while the field is absent; after the defaults a missing URL is returned
// as empty text.
std::string cAppArguments::getUrl() const { return url.value_or("UNDEFINED"); }

}  // namespace korr::qor
