/*
 * Checks how command-line text becomes the fields of cAppArguments, and how its decoders turn
 * those fields into kinds, numbers and switches. Most tests go through parseElements, which builds
 * an argv, runs parse and hands back the return code, the filled object and the captured stderr.
 * With checks on, parse also decides on URL, output kind, audio and forced codecs; with skipChecks
 * true those decisions are left out, so a test can pass values that would otherwise be refused
 * with 101. The decoder tests set fields directly on a fresh object and so bypass the parser, its
 * lower-casing and its defaults. Cases sit in tables of pointers to members, and a LogCapture is
 * set up before the call whose log lines are counted.
 */
#include "cAppArguments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/LogCapture.h"

using korr::qor::AudioSourceKind;
using korr::qor::cAppArguments;
using korr::qor::StatsPrintFormat;
using korr::qor::StreamingKind;
using korr::qor::VideoCodec;
using korr::qor::VideoSourceKind;
using Text = cAppArguments::Text;
using Elements = std::vector<std::string>;

namespace {

// Result of one parse run, owned by value so it outlives the argv it came from. The code starts at
// -1, which no test expects, so a run that never reached parse cannot pass for a success.
struct Parsed {
  int code = -1;
  cAppArguments args;
  std::string stderrText;
};

// Runs parse over "Corvant" + elements, as the entry hands over argv.
Parsed parseElements(const Elements& elements, bool skipChecks = false, cAppArguments args = {}) {
  // The strings must all be in place before a pointer to any of them is taken: growing the vector
  // later would move them, and a short string keeps its characters inside the object, so its
  // pointer would dangle.
  std::vector<std::string> storage{"Corvant"};
  storage.insert(storage.end(), elements.begin(), elements.end());
  std::vector<char*> argv;
  for (auto& element : storage) argv.push_back(element.data());
  // Ends argv with a null pointer as a C main receives it. The null is not part of the count,
  // which is taken from storage and not from argv.
  argv.push_back(nullptr);
  Parsed parsed;
  // A caller may pass in the result of an earlier parse, so that a second parse over the same
  // object can be tested. By default the parse starts from a fresh object.
  parsed.args = std::move(args);
  // GoogleTest allows one stderr capture at a time, so this helper must not be called while a test
  // holds its own. The matching GetCapturedStderr below ends the capture, and nothing between the
  // two may return early.
  testing::internal::CaptureStderr();
  parsed.code = parsed.args.parse(static_cast<int>(storage.size()), argv.data(), skipChecks);
  parsed.stderrText = testing::internal::GetCapturedStderr();
  return parsed;
}

// Labels a failed row. The brackets keep the borders between elements visible, so
// {"--video-codec", "h265"} reads as two elements and not as one with a space in it.
std::string describe(const Elements& elements) {
  std::string text;
  for (auto& element : elements) text += "[" + element + "] ";
  return text;
}

}  // namespace

// Before a parse the texts are absent; after it they hold their defaults. The expected values here
// are the program's behaviour when an option is left out, so a changed default has to be changed
// here as well.
TEST(AppArgumentsDefaults, FilledForEveryTextAndKeptForNumbers) {
  cAppArguments fresh;
  EXPECT_FALSE(fresh.framerate.has_value());
  EXPECT_EQ(fresh.getUrl(), "UNDEFINED");

  // The checks run here, so an output that needs no URL is chosen; an empty command line would end
  // with 101 before the defaults could be looked at as a successful result.
  Parsed parsed = parseElements({"--streaming-protocol=fake"});
  ASSERT_EQ(parsed.code, 0);
  const cAppArguments& a = parsed.args;
  const std::pair<Text cAppArguments::*, const char*> texts[] = {
      {&cAppArguments::framerate, "auto"},
      {&cAppArguments::width, "auto"},
      {&cAppArguments::height, "auto"},
      {&cAppArguments::maxWidth, "auto"},
      {&cAppArguments::maxHeight, "auto"},
      {&cAppArguments::videoCodec, "h264"},
      {&cAppArguments::url, ""},
      {&cAppArguments::videoSourceId, "0"},
      {&cAppArguments::videoSourceName, ""},
      {&cAppArguments::videoSourceType, "monitor"},
      {&cAppArguments::audioSourceType, "default"},
      {&cAppArguments::audioSourceFileFormat, "auto"},
      {&cAppArguments::protocol, "tcp"},
      {&cAppArguments::snapshotPath, ""},
      {&cAppArguments::audioSourceId, "auto"},
      {&cAppArguments::audioSourceName, ""},
      {&cAppArguments::audioSourceFilePath, ""},
      {&cAppArguments::audioCodec, "opus"},
      {&cAppArguments::excludeAppAudio, "Wendro Live.exe"},
      {&cAppArguments::audioBandwidth, "fullband"},
      {&cAppArguments::audioBitrateType, "constrained-vbr"},
      {&cAppArguments::audioType, "generic"},
      {&cAppArguments::hdr, "false"},
      {&cAppArguments::captureCursor, "false"},
      {&cAppArguments::captureMouseClick, "false"},
      {&cAppArguments::listSourceDevicesPrintFormat, "json"},
      {&cAppArguments::statsPrintFormat, "plain"},
      {&cAppArguments::performanceTestCfgFile, ""},
      {&cAppArguments::performanceTestOutFile, ""},
      {&cAppArguments::videoEncodingProcessingUnit, "auto"},
      {&cAppArguments::h264Encoder, "auto"},
      {&cAppArguments::h265Encoder, "auto"},
      {&cAppArguments::videoCaptureApi, "dxgi"},
  };
  // The presence check is an ASSERT because the next line dereferences the optional, which is
  // undefined when it is empty. The expected text is printed since a pointer to member has no
  // readable name.
  for (auto& [field, expected] : texts) {
    ASSERT_TRUE((a.*field).has_value()) << expected;
    EXPECT_EQ(*(a.*field), expected);
  }
  // The pixel format has no default: it stays absent after a full parse, and its accessor turns
  // that into an empty text, as the accessor test at the end shows.
  EXPECT_FALSE(a.videoPixelFormat.has_value());
  EXPECT_EQ(a.getStreamingKind(), StreamingKind::FAKE);

  // The fields differ in width, the two port fields having 16 bits, so they are widened to one
  // signed type that holds them all. The values are copied, hence a failure can name just the row.
  const std::pair<int64_t, int64_t> numbers[] = {
      {a.bitrate, 5000},
      {a.audioBitrate, 64000},
      {a.audioFrameSize, 20},
      {a.audioBitrateAac, 0},
      {a.audioNumChannels, 2},
      {a.numThreadsVideoEncoding, 4},
      {a.numSlicesH264Encoding, 4},
      {a.duration, 0},
      {a.webApiPort, 53001},
      {a.webApiPortRangeSize, 9},
      {a.noStatsPrint, 1},
      {a.streamingBitrateKbps, 0},
  };
  for (size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i].first, numbers[i].second) << "row " << i;
  EXPECT_EQ(a.webApiAddress, "127.0.0.1");
}

// Defaults go into absent fields only. An empty text counts as present, so videoSourceId stays
// empty and does not become "0", and a chosen "aac" is not replaced by "opus".
TEST(AppArgumentsDefaults, PresentFieldsStayEvenWhenEmpty) {
  cAppArguments a;
  a.videoSourceId = "";
  a.audioCodec = "aac";
  a.fillDefaults();
  EXPECT_EQ(a.videoSourceId, "");
  EXPECT_EQ(a.audioCodec, "aac");
}

// Each valued option and flag lands in its own field; a mis-wired entry
// shows up as the wrong field changing.
TEST(AppArgumentsOptions, EveryOptionReachesItsField) {
  // Aliases share a field: video-source-module writes the same one as video-source-type, and
  // video-device-idx the same as video-source-id. A new text option needs a row here, or a wrong
  // target for it goes unnoticed.
  const std::pair<const char*, Text cAppArguments::*> texts[] = {
      {"video-source-type", &cAppArguments::videoSourceType},
      {"video-source-module", &cAppArguments::videoSourceType},
      {"video-device-idx", &cAppArguments::videoSourceId},
      {"video-source-id", &cAppArguments::videoSourceId},
      {"video-source-name", &cAppArguments::videoSourceName},
      {"capture-cursor", &cAppArguments::captureCursor},
      {"audio-source-type", &cAppArguments::audioSourceType},
      {"audio-source-module", &cAppArguments::audioSourceType},
      {"audio-source-id", &cAppArguments::audioSourceId},
      {"audio-source-name", &cAppArguments::audioSourceName},
      {"audio-source-file-path", &cAppArguments::audioSourceFilePath},
      {"audio-source-file-format", &cAppArguments::audioSourceFileFormat},
      {"exclude-app-audio", &cAppArguments::excludeAppAudio},
      {"video-encoding-processing-unit", &cAppArguments::videoEncodingProcessingUnit},
      {"h264-encoder", &cAppArguments::h264Encoder},
      {"h265-encoder", &cAppArguments::h265Encoder},
      {"video-codec", &cAppArguments::videoCodec},
      {"framerate", &cAppArguments::framerate},
      {"width", &cAppArguments::width},
      {"height", &cAppArguments::height},
      {"audio-codec", &cAppArguments::audioCodec},
      {"streaming-protocol", &cAppArguments::streamingProtocol},
      {"snapshot-path", &cAppArguments::snapshotPath},
      {"protocol", &cAppArguments::protocol},
      {"audio-bandwidth", &cAppArguments::audioBandwidth},
      {"audio-bitrate-type", &cAppArguments::audioBitrateType},
      {"audio-type", &cAppArguments::audioType},
      {"max-width", &cAppArguments::maxWidth},
      {"max-height", &cAppArguments::maxHeight},
      {"video-pixel-format", &cAppArguments::videoPixelFormat},
      {"video-capture-api", &cAppArguments::videoCaptureApi},
      {"list-source-devices-print-format", &cAppArguments::listSourceDevicesPrintFormat},
      {"stats-print-format", &cAppArguments::statsPrintFormat},
      {"performance-test-cfg-file", &cAppArguments::performanceTestCfgFile},
      {"performance-test-out-file", &cAppArguments::performanceTestOutFile},
  };
  // Baseline for the comparisons below. It is parsed with the checks skipped, like the runs
  // compared with it, so that the one option given is the only difference between them. The checks
  // would also refuse "value" as a streaming protocol.
  const cAppArguments reference = parseElements({}, true).args;
  for (auto& [name, field] : texts) {
    Parsed parsed = parseElements({std::string("--") + name + "=value"}, true);
    ASSERT_EQ(parsed.code, 0) << name;
    EXPECT_EQ(parsed.args.*field, "value") << name;
    // Nothing else moved: put the field back and compare with a plain parse.
    parsed.args.*field = reference.*field;
    // The field under test was just put back, so the loop needs no exception for it or for its
    // alias: with both names of one field, the restored value matches the reference twice.
    for (auto& [otherName, other] : texts)
      EXPECT_EQ(parsed.args.*other, reference.*other) << name << " also changed " << otherName;
  }
  EXPECT_EQ(parseElements({"--web-api-address=10.0.0.2"}, true).args.webApiAddress, "10.0.0.2");

  const std::pair<const char*, int32_t cAppArguments::*> integers[] = {
      {"bitrate", &cAppArguments::bitrate},
      {"audio-bitrate", &cAppArguments::audioBitrate},
      {"audio-bitrate-aac", &cAppArguments::audioBitrateAac},
      {"audio-num-channels", &cAppArguments::audioNumChannels},
      {"audio-frame-size", &cAppArguments::audioFrameSize},
      {"num-threads-video-encoding", &cAppArguments::numThreadsVideoEncoding},
      {"num-slices-h264-encoding", &cAppArguments::numSlicesH264Encoding},
      {"duration", &cAppArguments::duration},
  };
  // -17 differs from the default of each of these fields, so a value that never arrives shows up.
  // It also pins down that the parser itself sets no lower limit here: a negative bitrate or
  // duration is stored as given.
  for (auto& [name, field] : integers) {
    Parsed parsed = parseElements({std::string("--") + name + "=-17"}, true);
    ASSERT_EQ(parsed.code, 0) << name;
    EXPECT_EQ(parsed.args.*field, -17) << name;
    for (auto& [otherName, other] : integers)
      if (other != field) {
        EXPECT_EQ(parsed.args.*other, reference.*other) << name << " also changed " << otherName;
      }
  }

  const std::pair<const char*, int32_t cAppArguments::*> flags[] = {
      {"version", &cAppArguments::version},
      {"list-ndi-sources", &cAppArguments::listNdiSources},
      {"list-source-devices", &cAppArguments::listSourceDevices},
      {"list-windows", &cAppArguments::listWindows},
      {"ndi-supported", &cAppArguments::ndiSupported},
      {"performance-test", &cAppArguments::performanceTest},
      {"web-api-mode", &cAppArguments::webApiMode},
      {"skip-encoding", &cAppArguments::skipEncoding},
      {"vertical-flip", &cAppArguments::verticalFlip},
  };
  // A flag takes no value and makes its field nonzero; which nonzero number is left open. The
  // other flags are compared with 0 directly, since a flag that was not given has to stay off.
  for (auto& [name, field] : flags) {
    Parsed parsed = parseElements({std::string("--") + name}, true);
    ASSERT_EQ(parsed.code, 0) << name;
    EXPECT_NE(parsed.args.*field, 0) << name;
    for (auto& [otherName, other] : flags)
      if (other != field) {
        EXPECT_EQ(parsed.args.*other, 0) << name << " also set " << otherName;
      }
  }
}

// A value may follow its option after "=" or as the next element, and a repeated option overwrites
// the earlier one. Aliases follow the same rule, with no name ranking above the other: id 3 and
// then device-idx 1 gives "1", and swapping module and type swaps the winner.
TEST(AppArgumentsOptions, ValueFormsAndAliasesInCommandLineOrder) {
  struct Case {
    Elements elements;
    Text cAppArguments::*field;
    const char* expected;
  };
  const Case cases[] = {
      {{"--video-codec", "h265"}, &cAppArguments::videoCodec, "h265"},
      {{"--video-codec=h265", "--video-codec=h264"}, &cAppArguments::videoCodec, "h264"},
      {{"--video-source-module=test", "--video-source-type=window"}, &cAppArguments::videoSourceType, "window"},
      {{"--video-source-type=window", "--video-source-module=test"}, &cAppArguments::videoSourceType, "test"},
      {{"--video-source-id=3", "--video-device-idx=1"}, &cAppArguments::videoSourceId, "1"},
      {{"--audio-source-module=ndi", "--audio-source-type=file"}, &cAppArguments::audioSourceType, "file"},
      {{"--video-source-name="}, &cAppArguments::videoSourceName, ""},
  };
  for (auto& c : cases) {
    Parsed parsed = parseElements(c.elements, true);
    ASSERT_EQ(parsed.code, 0) << describe(c.elements);
    EXPECT_EQ(parsed.args.*(c.field), c.expected) << describe(c.elements);
  }
}

// The base comes from the prefix, as in C: "0x10" is 16 and "010" is octal 8. That is why "08" is
// refused below, 8 being no octal digit. A leading blank is skipped, but anything left after the
// number makes the value bad.
TEST(AppArgumentsOptions, IntegersReadAsCLiteralsOrRefusedWith300) {
  const std::pair<const char*, int> accepted[] = {
      {"4000", 4000}, {"0x10", 16}, {"010", 8}, {"-2147483648", INT32_MIN}, {"2147483647", INT32_MAX}, {" 12", 12}};
  for (auto& [value, expected] : accepted) {
    Parsed parsed = parseElements({std::string("--bitrate=") + value}, true);
    ASSERT_EQ(parsed.code, 0) << value << parsed.stderrText;
    EXPECT_EQ(parsed.args.bitrate, expected) << value;
  }
  // Besides bad numbers, this holds a missing value, an unknown long option and an unknown short
  // one. They share one return code, so a caller can tell them apart by the message alone.
  const Elements refused[] = {{"--bitrate=08"},     {"--bitrate=2147483648"}, {"--bitrate=abc"},
                              {"--bitrate=12kbps"}, {"--bitrate="},           {"--bitrate"},
                              {"--duration=1.5"},   {"--no-such-option"},     {"-v"}};
  for (auto& elements : refused) {
    Parsed parsed = parseElements(elements, true);
    EXPECT_EQ(parsed.code, 300) << describe(elements);
    // Searching backwards from position 0 can match at the very start only, so this tests for a
    // prefix and does not find the text further in.
    EXPECT_EQ(parsed.stderrText.rfind("Error parsing application arguments: ", 0), 0u) << parsed.stderrText;
    EXPECT_TRUE(parsed.stderrText.ends_with('\n'));
    // A refused value leaves the field at its default; for "2147483648" that means 5000, neither
    // the largest integer nor a wrapped one.
    EXPECT_EQ(parsed.args.bitrate, 5000) << describe(elements);
  }
  // The parser's own messages, word for word.
  const std::pair<const char*, const char*> messages[] = {
      {"--bitrate=08", "Error parsing application arguments: Cannot parse integer value “08” for --bitrate\n"},
      {"--bitrate=2147483648",
       "Error parsing application arguments: Integer value “2147483648” for --bitrate out of range\n"},
      {"--duration=-2147483649",
       "Error parsing application arguments: Integer value “-2147483649” for --duration out of range\n"},
  };
  for (auto& [element, message] : messages) EXPECT_EQ(parseElements({element}, true).stderrText, message) << element;
}

// Both port fields are 16 bits wide: values beyond are refused, not wrapped.
TEST(AppArgumentsOptions, PortsWithinZeroTo65535) {
  struct Case {
    const char* element;
    int code;
    int port;
    int rangeSize;
  };
  // 0x1F90 is 4096 + 3840 + 144 = 8080, so ports take the same number forms as the integer
  // options. 118537 is 65536 + 53001: cut to 16 bits it would equal the default port, and the
  // return code alone would then reveal the mistake.
  const Case cases[] = {
      {"--web-api-port=0", 0, 0, 9},
      {"--web-api-port=65535", 0, 65535, 9},
      {"--web-api-port=0x1F90", 0, 8080, 9},
      {"--web-api-port=65536", 300, 53001, 9},
      {"--web-api-port=118537", 300, 53001, 9},  // would wrap to 53001
      {"--web-api-port=-1", 300, 53001, 9},
      {"--web-api-port=99999999999", 300, 53001, 9},
      {"--web-api-port=port", 300, 53001, 9},
      {"--web-api-port-range-size=3", 0, 53001, 3},
      {"--web-api-port-range-size=65536", 300, 53001, 9},
  };
  for (auto& c : cases) {
    // The checks are on, and --web-api-mode lets a run without a URL end with 0. Without it the
    // accepted ports would return 101 and hide whether the port was read.
    Parsed parsed = parseElements({c.element, "--web-api-mode"});
    EXPECT_EQ(parsed.code, c.code) << c.element;
    EXPECT_EQ(parsed.args.webApiPort, c.port) << c.element;
    EXPECT_EQ(parsed.args.webApiPortRangeSize, c.rangeSize) << c.element;
    if (c.code == 300) {
      // The text searched for is also the beginning of --web-api-port-range-size, so one search
      // serves the rows of both options.
      EXPECT_NE(parsed.stderrText.find("--web-api-port"), std::string::npos) << parsed.stderrText;
    }
  }
}

// Quote characters are part of a value, whether the element was given to
// the process or split from an argument line: the line's split keeps them
// in the token, and no option takes them off.
TEST(AppArgumentsOptions, QuotesStayInTheValueFromTheProcessAndFromALine) {
  const char* const cases[] = {
      "--video-source-name=\"Two Words\"",
      "--video-source-name='Two Words'",
      "--video-source-name=\"\"Twice\"\"",
      "--video-source-name=\"Open'",
      "--video-source-name=In\"side\"",
      "--video-source-name=\"",
      "--video-source-name=''",
  };
  // The same element takes three ways in: through argv, through a line that has to be split, and
  // as a ready list without a program name. The three must agree. In the first two cases the
  // quotes also keep the blank from splitting the line, while still ending up in the value.
  for (const char* element : cases) {
    SCOPED_TRACE(element);
    // The expected value is whatever follows the "=", byte for byte, so the table needs no second
    // column that could drift from the first.
    const std::string value = std::string(element).substr(std::strlen("--video-source-name="));
    Parsed given = parseElements({element}, true);
    ASSERT_EQ(given.code, 0);
    EXPECT_EQ(given.args.videoSourceName, value);
    cAppArguments line;
    ASSERT_EQ(line.parseArgumentString(element, true), 0);
    EXPECT_EQ(line.videoSourceName, value);
    cAppArguments split;
    ASSERT_EQ(split.parseArgumentElements({element}, true), 0);
    EXPECT_EQ(split.videoSourceName, value);
  }
  // A quoted number is no number, and a quoted word no choice, either way.
  Parsed numbers = parseElements({"--bitrate=\"4000\"", "--web-api-port='8080'"}, true);
  EXPECT_EQ(numbers.code, 300) << "a quoted number given by the shell is no number";
  // Each text gets its own object and its own capture, so the second refusal cannot pass on the
  // message or the state of the first.
  for (const char* text : {"--bitrate=\"4000\"", "--web-api-port='8080'"}) {
    cAppArguments line;
    testing::internal::CaptureStderr();
    EXPECT_EQ(line.parseArgumentString(text, true), 300) << text;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error parsing application arguments: "), std::string::npos);
    EXPECT_EQ(line.bitrate, 5000);
    EXPECT_EQ(line.webApiPort, 53001);
  }
  // The parser accepts these, as the option takes any text; it is the check that fails, hence 101
  // and not 300. The decoder compares the whole text, so "fake" with its quotes is not the word
  // fake.
  for (const char* protocol : {"--streaming-protocol=\"fake\"", "--streaming-protocol='fake'"}) {
    cAppArguments line;
    EXPECT_EQ(line.parseArgumentString(protocol, false), 101) << protocol;
    EXPECT_EQ(line.getStreamingKind(), StreamingKind::INVALID) << protocol;
  }
  // The URL is compared without looking at the return code: the text given stays in the field
  // whether or not the checks accept it. They have to run, though, since a parse that skips them
  // leaves the URL empty.
  Parsed url = parseElements({"\"rtmp://h/live/key\""});
  EXPECT_EQ(url.args.url, "\"rtmp://h/live/key\"");
}

// Command-line elements are lower-cased before they are read, which makes option names and plain
// choices independent of case. Names, ids, paths and URLs have to survive unchanged, because the
// systems that receive them may tell case apart.
TEST(AppArgumentsLowerCase, ElementsLowerCasedUnlessExempt) {
  struct Case {
    Elements elements;
    Text cAppArguments::*field;
    const char* expected;
  };
  // Two exemptions are at work. In the name=value form the option must itself be in lower case:
  // --Video-Source-Name=Title becomes "title". For a value in the next element the exemption
  // covers path options, here in any case, as --Snapshot-Path shows, but not names or the file
  // format: "My Window" becomes "my window" and "WAV" becomes "wav".
  const Case cases[] = {
      {{"--video-source-name=My Window"}, &cAppArguments::videoSourceName, "My Window"},
      {{"--video-source-name", "My Window"}, &cAppArguments::videoSourceName, "my window"},
      {{"--Video-Source-Name=Title"}, &cAppArguments::videoSourceName, "title"},
      {{"--video-source-id=ID{AB}"}, &cAppArguments::videoSourceId, "ID{AB}"},
      {{"--audio-source-name=Mic A"}, &cAppArguments::audioSourceName, "Mic A"},
      {{"--audio-source-id=ID{AB}"}, &cAppArguments::audioSourceId, "ID{AB}"},
      {{"--exclude-app-audio=Foo.EXE"}, &cAppArguments::excludeAppAudio, "Foo.EXE"},
      {{"--snapshot-path=/Tmp/Shot.JPG"}, &cAppArguments::snapshotPath, "/Tmp/Shot.JPG"},
      {{"--audio-source-file-path=/M/S.WAV"}, &cAppArguments::audioSourceFilePath, "/M/S.WAV"},
      {{"--audio-source-file-format=WAV"}, &cAppArguments::audioSourceFileFormat, "WAV"},
      {{"--audio-codec=AAC"}, &cAppArguments::audioCodec, "aac"},
      {{"--VIDEO-SOURCE-TYPE=Window"}, &cAppArguments::videoSourceType, "window"},
      {{"--video-capture-api=WGC"}, &cAppArguments::videoCaptureApi, "wgc"},
      {{"--video-source-name=Café"}, &cAppArguments::videoSourceName, "Café"},
      // A path given as the next element keeps its case, as in the name=value form.
      {{"--snapshot-path", "/Tmp/Shot.JPG"}, &cAppArguments::snapshotPath, "/Tmp/Shot.JPG"},
      {{"--Snapshot-Path", "/Tmp/A.jpg"}, &cAppArguments::snapshotPath, "/Tmp/A.jpg"},
      {{"--audio-source-file-path", "/X/Tone.wav"}, &cAppArguments::audioSourceFilePath, "/X/Tone.wav"},
      {{"--performance-test-cfg-file", "/Cfg/P.INI"}, &cAppArguments::performanceTestCfgFile, "/Cfg/P.INI"},
      {{"--performance-test-out-file", "Out.TXT"}, &cAppArguments::performanceTestOutFile, "Out.TXT"},
      // Only the one element after the option: the next option is lowered again.
      {{"--snapshot-path", "/A.jpg", "--AUDIO-CODEC=AAC"}, &cAppArguments::audioCodec, "aac"},
      // A value that itself looks like the option does not shield the element after it.
      {{"--snapshot-path", "--snapshot-path", "--AUDIO-CODEC=AAC"}, &cAppArguments::audioCodec, "aac"},
      {{"--audio-source-file-format", "WAV"}, &cAppArguments::audioSourceFileFormat, "wav"},
  };
  for (auto& c : cases) {
    Parsed parsed = parseElements(c.elements, true);
    ASSERT_EQ(parsed.code, 0) << describe(c.elements) << parsed.stderrText;
    EXPECT_EQ(parsed.args.*(c.field), c.expected) << describe(c.elements);
  }

  // The option is lowered while the URL, which often carries a stream key, keeps its case.
  // argumentLine records the elements as they stand after lowering, the URL included, each
  // followed by a blank.
  Parsed withUrl = parseElements({"--Bitrate=100", "rtmp://Host/Live/KEY"});
  ASSERT_EQ(withUrl.code, 0);
  EXPECT_EQ(withUrl.args.url, "rtmp://Host/Live/KEY");
  EXPECT_EQ(withUrl.args.argumentLine, "--bitrate=100 rtmp://Host/Live/KEY ");
}

// Of the state kept between two parses, the recorded line is cleared and the option values are
// not. The second parse gets no elements, so its line is empty while bitrate stays 1; a caller who
// wants defaults again needs a new object.
TEST(AppArgumentsLowerCase, ArgumentLineStartsAfreshOnEachParse) {
  cAppArguments args = parseElements({"--bitrate=1", "--streaming-protocol=fake"}).args;
  EXPECT_EQ(args.argumentLine, "--bitrate=1 --streaming-protocol=fake ");
  Parsed again = parseElements({}, true, args);
  EXPECT_EQ(again.args.argumentLine, "");
  EXPECT_EQ(again.args.bitrate, 1);
}

TEST(AppArgumentsChecks, UrlOutputKindAndAudioDecision) {
  struct Case {
    Elements elements;
    int code;
    const char* url;  // nullptr: not checked
    int audioEnabled;
    const char* logLine;  // nullptr: none expected
  };
  // Shared by the rows that lack a URL. Rows are matched by substring, so a longer log line that
  // contains this text passes too.
  const char* missing = "Impossible to create a pipeline. The mandatory URL is missing";
  // An explicit protocol wins over the URL: hls with an rtmp URL is refused. Of two URLs the first
  // is used. The command flags excuse a missing URL, but --performance-test does not, and it
  // leaves audio off even with one. An audio id of -1 turns audio off for the default and window
  // sources; the test, ndi and file types, or a file path, turn it on again.
  const Case cases[] = {
      {{}, 101, nullptr, 0, missing},
      {{"--streaming-protocol=rtmp"}, 101, nullptr, 0, missing},
      {{"--streaming-protocol=play"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=snapshot"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=fake"}, 0, "", 1, nullptr},
      {{"http://x"}, 101, "http://x", 0, "Impossible to create a pipeline: The URL http://x is invalid or unsupported"},
      {{"--streaming-protocol=hls", "rtmp://h/a"}, 101, "rtmp://h/a", 0, "is invalid or unsupported"},
      {{"rtsp://h/a", "srt://second"}, 0, "rtsp://h/a", 1, nullptr},
      {{"--list-windows"}, 0, nullptr, 0, nullptr},
      {{"--version"}, 0, nullptr, 0, nullptr},
      {{"--list-ndi-sources"}, 0, nullptr, 0, nullptr},
      {{"--list-source-devices"}, 0, nullptr, 0, nullptr},
      {{"--ndi-supported"}, 0, nullptr, 0, nullptr},
      {{"--web-api-mode"}, 0, nullptr, 0, nullptr},
      {{"--performance-test"}, 101, nullptr, 0, missing},
      {{"--performance-test", "rtsp://h/a"}, 0, "rtsp://h/a", 0, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1"}, 0, "", 0, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1", "--audio-source-type=test"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1", "--audio-source-type=ndi"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1", "--audio-source-type=file"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1", "--audio-source-file-path=a.wav"}, 0, "", 1, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=-1", "--audio-source-type=window"}, 0, "", 0, nullptr},
      {{"--streaming-protocol=fake", "--audio-source-id=2"}, 0, "", 1, nullptr},
  };
  for (auto& c : cases) {
    // A new capture for each row, made before the parse, keeps the lines of one row from counting
    // for the next. Rows without an expected line demand that nothing at all is logged.
    qortest::LogCapture log;
    Parsed parsed = parseElements(c.elements);
    EXPECT_EQ(parsed.code, c.code) << describe(c.elements);
    if (c.url) {
      EXPECT_EQ(parsed.args.url, c.url) << describe(c.elements);
    }
    EXPECT_EQ(parsed.args.audioEnabled, c.audioEnabled) << describe(c.elements);
    if (c.logLine) {
      EXPECT_TRUE(log.contains(c.logLine)) << describe(c.elements);
    } else {
      // Calling front() on an empty list would be undefined, but GoogleTest evaluates the streamed
      // text only when the check fails, and then there is at least one line.
      EXPECT_TRUE(log.lines().empty()) << describe(c.elements) << log.lines().front();
    }
  }
}

// A window is looked up by name when a name is given, without the source type having to be
// "window". The flags are set by the checks, so these runs must not skip them.
TEST(AppArgumentsChecks, WindowByNameFlags) {
  Parsed byName =
      parseElements({"--streaming-protocol=fake", "--video-source-name=Editor", "--audio-source-name=Player"});
  ASSERT_EQ(byName.code, 0);
  EXPECT_EQ(byName.args.videoWindowByName, 1);
  EXPECT_EQ(byName.args.audioWindowByName, 1);
  EXPECT_EQ(byName.args.audioEnabled, 1);

  // A name that is present but empty does not count as a name. The field being set is therefore
  // not enough to turn the lookup on; code that tests presence alone would search for a window
  // without a title.
  Parsed emptyNames = parseElements({"--streaming-protocol=fake", "--video-source-name=", "--audio-source-name="});
  ASSERT_EQ(emptyNames.code, 0);
  EXPECT_EQ(emptyNames.args.videoWindowByName, 0);
  EXPECT_EQ(emptyNames.args.audioWindowByName, 0);

  // Even a command run sees the video name decision.
  EXPECT_EQ(parseElements({"--version", "--video-source-name=Editor"}).args.videoWindowByName, 1);
}

TEST(AppArgumentsChecks, RtmpForcesAacAndH264) {
  struct Case {
    Elements elements;
    const char* videoCodec;
    const char* audioCodec;
    size_t logLines;
  };
  // The forcing rewrites the stored texts, so later decoders see the new codec. H.265 and Opus are
  // replaced with one log line each. "vp9" is not replaced: its line comes from reading an unknown
  // codec, and the text stays in the field. The rtsp row shows that the rule belongs to RTMP and
  // not to the codecs.
  const Case cases[] = {
      {{"rtmp://h/a", "--video-codec=h265", "--audio-codec=opus"}, "h264", "aac", 2},
      {{"rtmp://h/a"}, "h264", "aac", 1},                                           // the opus default too
      {{"rtmp://h/a", "--video-codec=vp9", "--audio-codec=aac"}, "vp9", "aac", 1},  // unknown codec's own line
      {{"rtsp://h/a", "--video-codec=h265"}, "h265", "opus", 0},
  };
  for (auto& c : cases) {
    qortest::LogCapture log;
    Parsed parsed = parseElements(c.elements);
    ASSERT_EQ(parsed.code, 0) << describe(c.elements);
    EXPECT_EQ(parsed.args.videoCodec, c.videoCodec) << describe(c.elements);
    EXPECT_EQ(parsed.args.audioCodec, c.audioCodec) << describe(c.elements);
    EXPECT_EQ(log.lines().size(), c.logLines) << describe(c.elements);
  }
  // The loop counts lines, which would also be satisfied by wrong ones; this second run checks
  // their wording. The capture has to exist before the parse, and the parse result itself is not
  // needed.
  qortest::LogCapture log;
  parseElements({"rtmp://h/a", "--video-codec=h265"});
  EXPECT_TRUE(log.contains("Opus audio codec is not supported by RTMP. Audio codec forced to AAC."));
  EXPECT_TRUE(log.contains("The H.265 video codec is not supported by RTMP. Video codec forced to H.264."));
}

// Skipping the checks ends with 0 but does not give a usable stream setup: the URL that was given
// is gone and audio stays off. Tests that look at the URL must therefore run the checks.
TEST(AppArgumentsChecks, SkippedChecksDropTheUrl) {
  Parsed parsed = parseElements({"rtmp://h/a", "--audio-source-name=X"}, true);
  EXPECT_EQ(parsed.code, 0);
  EXPECT_EQ(parsed.args.url, "");
  EXPECT_EQ(parsed.args.audioEnabled, 0);
}

// Must run in a child process, as it redirects stdout for good and ends in an exit on every path.
// Code 2 means that the file could not be opened and 3 that parse returned, so neither can be
// taken for the 0 that help ends with.
static void parseHelpInto(const std::string& path) {
  if (!std::freopen(path.c_str(), "w", stdout)) std::exit(2);
  // parse takes writable char pointers, which string literals do not offer; the two strings own
  // the memory and live until the process ends.
  std::string program = "Corvant";
  std::string option = "--help-all";
  char* argv[] = {program.data(), option.data(), nullptr};
  cAppArguments().parse(2, argv, false);
  std::exit(3);
}

// The real command line keeps GLib's help, which ends the process with 0.
TEST(AppArgumentsHelp, CommandLineHelpPrintsTheTableAndExits) {
  const std::string path = testing::TempDir() + "corvant-help.txt";
  // The child has ended when this returns, and a normal exit flushes stdout, so the help text is
  // complete in the file before it is opened below.
  EXPECT_EXIT(parseHelpInto(path), testing::ExitedWithCode(0), "");
  std::ifstream file(path);
  std::stringstream help;
  help << file.rdbuf();
  // Pieces are searched for, not the whole text, because GLib lays out the columns itself. The
  // group titles appear since --help-all prints the option groups along with the main help.
  for (const char* text : {"<RTSP|RTMP|SRT>-URL", "Capture and streaming application", "Pipeline - source options",
                           "Pipeline - target options", "Pipeline - Opus audio encoder advanced options",
                           "Pipeline - experimental options", "--web-api-port", "--duration=0",
                           "--exclude-app-audio=<none|application executable name>",
                           "Check for NDI availaibility. Exit with 0 if NDI is available and -1 otherwise."})
    EXPECT_NE(help.str().find(text), std::string::npos) << text;
  std::remove(path.c_str());
}

TEST(AppArgumentsDecoders, StreamingKind) {
  struct Case {
    const char* protocol;  // nullptr: absent
    const char* url;       // nullptr: absent
    StreamingKind kind;
  };
  // A protocol other than "auto" decides alone: "rtmp" with an srt URL is RTMP. With "auto" or
  // none the URL scheme decides, and rtmpe and rtsps count as RTMP and RTSP. "RTSP" is invalid
  // here because the decoder compares exactly and relies on parse having lowered the text.
  const Case cases[] = {
      {"rtsp", nullptr, StreamingKind::RTSP},         {"rtmp", nullptr, StreamingKind::RTMP},
      {"srt", nullptr, StreamingKind::SRT},           {"fake", nullptr, StreamingKind::FAKE},
      {"play", nullptr, StreamingKind::PLAY},         {"snapshot", nullptr, StreamingKind::SNAPSHOT},
      {"RTSP", "rtsp://h/a", StreamingKind::INVALID}, {"udp", nullptr, StreamingKind::INVALID},
      {"rtmp", "srt://h:1", StreamingKind::RTMP},     {"auto", "rtmp://h/a", StreamingKind::RTMP},
      {"auto", "rtmpe://h/a", StreamingKind::RTMP},   {"auto", "rtsps://h/a", StreamingKind::RTSP},
      {"auto", "srt://h:1", StreamingKind::SRT},      {"auto", "fake://", StreamingKind::FAKE},
      {"auto", "play://", StreamingKind::PLAY},       {"auto", "snapshot://", StreamingKind::SNAPSHOT},
      {nullptr, "rtmp://h/a", StreamingKind::RTMP},   {"auto", "file:///tmp/x", StreamingKind::INVALID},
      {"auto", "https://h", StreamingKind::INVALID},  {"auto", "tcp://h:1", StreamingKind::INVALID},
      {"auto", "udp://h:1", StreamingKind::INVALID},  {"auto", "", StreamingKind::INVALID},
      {"auto", nullptr, StreamingKind::INVALID},
  };
  for (auto& c : cases) {
    // Fields are set straight on a fresh object, so an absent one is really absent; a parse would
    // have put a default in its place and the nullptr rows would test nothing new.
    cAppArguments a;
    if (c.protocol) a.streamingProtocol = c.protocol;
    if (c.url) a.url = c.url;
    EXPECT_EQ(a.getStreamingKind(), c.kind) << (c.protocol ? c.protocol : "-") << " " << (c.url ? c.url : "-");
  }
}

TEST(AppArgumentsDecoders, SourceKindsAndFileFormat) {
  // A text that is absent, unknown or in another case gives the fallback, MONITOR for video and
  // DEFAULT for audio. A mistyped source type is thus no error at this level, and callers cannot
  // tell it from an explicit choice.
  const std::pair<const char*, VideoSourceKind> video[] = {
      {"window", VideoSourceKind::WINDOW},         {"ndi", VideoSourceKind::NDI},
      {"blackmagic", VideoSourceKind::BLACKMAGIC}, {"test", VideoSourceKind::TEST},
      {"input", VideoSourceKind::INPUT},           {"monitor", VideoSourceKind::MONITOR},
      {"Window", VideoSourceKind::MONITOR},        {"", VideoSourceKind::MONITOR},
      {nullptr, VideoSourceKind::MONITOR},
  };
  for (auto& [text, kind] : video) {
    cAppArguments a;
    if (text) a.videoSourceType = text;
    EXPECT_EQ(a.getVideoSourceKind(), kind) << (text ? text : "absent");
  }
  const std::pair<const char*, AudioSourceKind> audio[] = {
      {"blackmagic", AudioSourceKind::BLACKMAGIC},
      {"test", AudioSourceKind::TEST},
      {"window", AudioSourceKind::WINDOW},
      {"ndi", AudioSourceKind::NDI},
      {"file", AudioSourceKind::FILE},
      {"default", AudioSourceKind::DEFAULT},
      {"File", AudioSourceKind::DEFAULT},
      {nullptr, AudioSourceKind::DEFAULT},
  };
  for (auto& [text, kind] : audio) {
    cAppArguments a;
    if (text) a.audioSourceType = text;
    EXPECT_EQ(a.getAudioSourceKind(), kind) << (text ? text : "absent");
  }
  // 0 stands for both "auto" and a text that is not known, so a caller cannot tell the two apart.
  // The comparison is exact: "wav" gives 1, "WAV" gives 0.
  const std::pair<const char*, int> formats[] = {{"wav", 1}, {"mp4", 2}, {"auto", 0}, {"WAV", 0}, {nullptr, 0}};
  for (auto& [text, format] : formats) {
    cAppArguments a;
    if (text) a.audioSourceFileFormat = text;
    EXPECT_EQ(a.getAudioFileFormat(), format) << (text ? text : "absent");
  }
}

// Decoders of encoder choices: the number, and a log line only for a text
// that is neither absent nor known.
TEST(AppArgumentsDecoders, EncoderChoicesFallBackWithALogLine) {
  struct Case {
    Text cAppArguments::*field;
    const char* text;
    int expected;
    const char* logLine;
  };
  // These lambdas capture nothing, so they convert to plain function pointers, and the cast to int
  // gives the four different enums one return type. Both are needed for the decoders to share a
  // table; the price is that the expected numbers follow the order of the enum values.
  auto codec = [](const cAppArguments& a) { return static_cast<int>(a.getVideoCodec()); };
  auto h264 = [](const cAppArguments& a) { return static_cast<int>(a.getH264Encoder()); };
  auto h265 = [](const cAppArguments& a) { return static_cast<int>(a.getH265Encoder()); };
  auto unit = [](const cAppArguments& a) { return static_cast<int>(a.getProcessingUnit()); };
  const std::pair<int (*)(const cAppArguments&), std::vector<Case>> decoders[] = {
      {codec,
       {{&cAppArguments::videoCodec, "h264", 0, nullptr},
        {&cAppArguments::videoCodec, "h265", 1, nullptr},
        {&cAppArguments::videoCodec, nullptr, 0, nullptr},
        {&cAppArguments::videoCodec, "av1", 0,
         "The video codec [av1] is unknown. The default video codec [h264] will be used."}}},
      {h264,
       {{&cAppArguments::h264Encoder, "auto", 0, nullptr},
        {&cAppArguments::h264Encoder, "openh264", 1, nullptr},
        {&cAppArguments::h264Encoder, "nvidia", 2, nullptr},
        {&cAppArguments::h264Encoder, nullptr, 0, nullptr},
        {&cAppArguments::h264Encoder, "x264", 0,
         "the video encoder [x264] is unknown or not supported. The default video encoder will be used."}}},
      {h265,
       {{&cAppArguments::h265Encoder, "auto", 0, nullptr},
        {&cAppArguments::h265Encoder, "mediafoundation", 1, nullptr},
        {&cAppArguments::h265Encoder, "nvidia", 2, nullptr},
        {&cAppArguments::h265Encoder, "quicksync", 3, nullptr},
        {&cAppArguments::h265Encoder, nullptr, 0, nullptr},
        {&cAppArguments::h265Encoder, "x265", 0,
         "The H.265 video encoder [x265] is unknown or not supported. The default video encoder will be used."}}},
      {unit,
       {{&cAppArguments::videoEncodingProcessingUnit, "auto", 0, nullptr},
        {&cAppArguments::videoEncodingProcessingUnit, "cpu", 1, nullptr},
        {&cAppArguments::videoEncodingProcessingUnit, "gpu", 2, nullptr},
        {&cAppArguments::videoEncodingProcessingUnit, nullptr, 0, nullptr},
        {&cAppArguments::videoEncodingProcessingUnit, "npu", 0,
         "the processing unit [npu] is unknown or not supported. The default processing unit will be use"}}},
  };
  for (auto& [decode, cases] : decoders) {
    for (auto& c : cases) {
      cAppArguments a;
      if (c.text) a.*(c.field) = c.text;
      // Made after the field is set and before the decoder runs, so the lines counted come from
      // the decoder. Each case has its own, as a known text must log nothing.
      qortest::LogCapture log;
      EXPECT_EQ(decode(a), c.expected) << (c.text ? c.text : "absent");
      if (c.logLine) {
        // An ASSERT, since front() on the next line needs a line to be there. Exactly one is
        // required, so a decoder that reports the same text twice fails as well.
        ASSERT_EQ(log.lines().size(), 1u) << c.text;
        EXPECT_EQ(log.lines().front(), c.logLine);
      } else {
        EXPECT_TRUE(log.lines().empty()) << (c.text ? c.text : "absent");
      }
    }
  }
}

TEST(AppArgumentsDecoders, CaptureApiAndStatsFormat) {
  const std::pair<const char*, const char*> apis[] = {
      {"wgc", "wgc"}, {"dxgi", "dxgi"}, {"gdi", "gdi"}, {nullptr, "dxgi"}, {"x11", "dxgi"}};
  for (auto& [text, expected] : apis) {
    cAppArguments a;
    if (text) a.videoCaptureApi = text;
    qortest::LogCapture log;
    EXPECT_EQ(a.getVideoCaptureApi(), expected);
    // One comparison covers both directions: the line must be there for "x11" and must be missing
    // for the others. The null test comes first because building a std::string from a null pointer
    // is undefined.
    EXPECT_EQ(log.contains("The video capture API [x11] is unknown. The default API [dxgi] will be use."),
              text && std::string(text) == "x11");
  }
  // Unlike the choices above, this one ignores case, so "JSON" set directly is still JSON. An
  // unknown format falls back to plain, and the capture below checks that this is reported.
  const std::pair<const char*, StatsPrintFormat> formats[] = {{"plain", StatsPrintFormat::PLAIN},
                                                              {"json", StatsPrintFormat::JSON},
                                                              {"JSON", StatsPrintFormat::JSON},
                                                              {"xml", StatsPrintFormat::PLAIN},
                                                              {nullptr, StatsPrintFormat::PLAIN}};
  for (auto& [text, expected] : formats) {
    cAppArguments a;
    if (text) a.statsPrintFormat = text;
    EXPECT_EQ(a.getStatsPrintFormat(), expected) << (text ? text : "absent");
  }
  qortest::LogCapture log;
  cAppArguments a;
  a.statsPrintFormat = "xml";
  a.getStatsPrintFormat();
  EXPECT_TRUE(
      log.contains("[xml] is an invalid statistics output format. Fallback to the default plain format. "
                   "Accepted formats are plain and json."));
}

TEST(AppArgumentsDecoders, FramerateAndPixels) {
  struct Rate {
    const char* text;
    int num;
    int den;
    bool logged;
  };
  // A rate is a whole number or a fraction: "60" is 60/1 and "30000/1001" keeps both parts. Absent
  // and "auto" give 30/1 silently, while zero, a negative rate, a zero denominator or a word give
  // 30/1 with a log line. "AUTO" is among the latter, as the keyword is compared exactly.
  const Rate rates[] = {
      {nullptr, 30, 1, false}, {"auto", 30, 1, false}, {"60", 60, 1, false},  {"30000/1001", 30000, 1001, false},
      {"0", 30, 1, true},      {"-30", 30, 1, true},   {"30/0", 30, 1, true}, {"abc", 30, 1, true},
      {"AUTO", 30, 1, true}};
  for (auto& r : rates) {
    cAppArguments a;
    if (r.text) a.framerate = r.text;
    qortest::LogCapture log;
    // 7/7 is no row's result, so a decoder that returns without writing its outputs is caught. The
    // return value is true even for a bad text, which means callers get a usable rate but cannot
    // learn from it that theirs was replaced.
    int num = 7, den = 7;
    EXPECT_TRUE(a.getFramerate(num, den));
    EXPECT_EQ(num, r.num) << (r.text ? r.text : "absent");
    EXPECT_EQ(den, r.den) << (r.text ? r.text : "absent");
    EXPECT_EQ(log.contains("is invald. The --framerate parameters accepts only positive integer"), r.logged)
        << (r.text ? r.text : "absent");
  }

  // The leading number is taken and the rest ignored, so "1280px" is 1280 and a text without a
  // number is 0, the same as "auto". A minus sign passes through: " -5" gives -5, so the decoder
  // promises no lower bound.
  const std::pair<const char*, int32_t> sizes[] = {{nullptr, 0}, {"auto", 0}, {"1280", 1280}, {"1280px", 1280},
                                                   {"abc", 0},   {" -5", -5}, {"AUTO", 0}};
  for (auto& [text, expected] : sizes) {
    cAppArguments a;
    // One text goes into all four fields, which shows that the four accessors follow the same
    // rules. It would not show two of them reading each other's field.
    if (text) a.width = a.height = a.maxWidth = a.maxHeight = text;
    EXPECT_EQ(a.getWidthPixels(), expected) << (text ? text : "absent");
    EXPECT_EQ(a.getHeightPixels(), expected);
    EXPECT_EQ(a.getMaxWidthPixels(), expected);
    EXPECT_EQ(a.getMaxHeightPixels(), expected);
  }
}

TEST(AppArgumentsDecoders, SwitchesAndTextAccessors) {
  cAppArguments a;
  // An absent codec counts as AAC here, yet a parse without --audio-codec fills in "opus" and then
  // gives false. The answer thus depends on whether the defaults have been filled, so ask after
  // the parse.
  EXPECT_TRUE(a.isAudioCodecAac());  // absent
  EXPECT_FALSE(a.isCaptureCursor());
  EXPECT_EQ(a.getVideoPixelFormat(), "");
  // Just the exact word "true" switches on; "1", "yes" and "TRUE" are off. From the command line
  // "TRUE" still works, because parse lowers the element before it is stored.
  for (const char* text : {"true", "TRUE", "1", "yes", ""}) {
    a.captureCursor = a.hdr = a.captureMouseClick = text;
    const bool on = std::string(text) == "true";
    EXPECT_EQ(a.isCaptureCursor(), on) << text;
    EXPECT_EQ(a.isHdr(), on) << text;
    EXPECT_EQ(a.isCaptureMouseClick(), on) << text;
  }
  a.audioCodec = "opus";
  EXPECT_FALSE(a.isAudioCodecAac());
  a.audioCodec = "aac";
  EXPECT_TRUE(a.isAudioCodecAac());
}
