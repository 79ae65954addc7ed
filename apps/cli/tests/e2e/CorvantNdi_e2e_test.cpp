// The built engine with the stand-in NDI runtime: the NDI listing and check
// commands, and NDI video and audio streamed to a real RTMP server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "EngineRuns.h"
#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using enginetest::ask;
using enginetest::decodedFrames;
using enginetest::pictureWidths;
using enginetest::videoEntries;
using qortest::TempDir;

// The engine's web API with the stand-in runtime playing the script in the
// folder.
enginetest::WebEngine startWebEngine(const TempDir& dir) {
  return enginetest::startWebEngine(dir, {{"LC_ALL", "C.UTF-8"},
                                          {"GST_REGISTRY", dir.file("registry.bin")},
                                          {"NDI_RUNTIME_DIR_V6", QOR_NDI_RUNTIME_DIR},
                                          {"QOR_NDI_STANDIN_SCRIPT", dir.file("ndi-script.json")}});
}

qortest::ProcessResult runEngine(const TempDir& dir, std::vector<std::string> args, const std::string& script,
                                 std::chrono::milliseconds timeout = 90000ms) {
  std::map<std::string, std::string> env = {{"LC_ALL", "C.UTF-8"},
                                            {"GST_REGISTRY", dir.file("registry.bin")},
                                            {"NDI_RUNTIME_DIR_V6", QOR_NDI_RUNTIME_DIR},
                                            {"QOR_NDI_STANDIN_SCRIPT", ""}};
  if (!script.empty()) {
    dir.write("ndi-script.json", script);
    env["QOR_NDI_STANDIN_SCRIPT"] = dir.file("ndi-script.json");
  }
  return enginetest::runEngine(dir, std::move(args), std::move(env), timeout);
}

struct ListingCase {
  std::string name;
  std::vector<std::string> args;
  std::string script;
  int exitCode;
  std::string out;  // regular expression over the whole standard output
  std::string err;  // the same over standard error
  std::chrono::milliseconds minWall = 0ms;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class CorvantNdiListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(CorvantNdiListing, Prints) {
  const ListingCase& c = GetParam();
  TempDir dir;
  const qortest::ProcessResult result = runEngine(dir, c.args, c.script);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, c.exitCode & 0xFF) << result.err;
  EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << result.out;
  EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
  EXPECT_GE(result.wallTime, c.minWall);
  // A fresh plug-in registry is built first in every run: a fraction of a
  // second on an idle machine, ten and more on a loaded one.
  EXPECT_LT(result.wallTime, 60000ms);
}

const char* kTwoSenders = R"js({"senders": [
  {"name": "STUDIO (Cam)", "url": "192.0.2.7:5961"},
  {"name": "STUDIO (Caf\u00e9 \"2\")", "url": "192.0.2.7:5962"}]})js";

INSTANTIATE_TEST_SUITE_P(
    Commands, CorvantNdiListing,
    ::testing::Values(
        ListingCase{"NoSender", {"--list-ndi-sources"}, "", 0, "^\\[\\]\n$", "^No NDI source found!\n$", 2400ms},
        ListingCase{
            "TwoSenders",
            {"--list-ndi-sources"},
            kTwoSenders,
            0,
            "^\\[\n\\{\n\"address\": \"192\\.0\\.2\\.7:5961\",\n\"name\": \"STUDIO \\(Cam\\)\"\n\\},\n"
            "\\{\n\"address\": \"192\\.0\\.2\\.7:5962\",\n\"name\": \"STUDIO \\(Caf\xC3\xA9 \\\\\"2\\\\\"\\)\"\n"
            "\\}\n\\]\n$",
            "^$"},
        // A sender name that is not UTF-8 (given byte by byte: "CAM \xFF")
        // is listed with the replacement character.
        ListingCase{"NameNotUtf8",
                    {"--list-ndi-sources"},
                    R"js({"senders": [{"name": [67, 65, 77, 32, 255], "url": "u"}]})js",
                    0,
                    "^\\[\n\\{\n\"address\": \"u\",\n\"name\": \"CAM \xEF\xBF\xBD\"\n\\}\n\\]\n$",
                    "^$"},
        ListingCase{"RuntimeDoesNotInitialise",
                    {"--list-ndi-sources"},
                    R"js({"initialize": false, "senders": [{"name": "STUDIO (Cam)"}]})js",
                    0,
                    "^\\[\\]\n$",
                    "^No NDI source found!\n$"},
        ListingCase{"NdiSupported", {"--ndi-supported"}, "", 0, "^NDI 6\\.1\\.0\\.3 supported\n$", "^$"},
        ListingCase{"NdiSupportedScriptedVersion",
                    {"--ndi-supported"},
                    R"js({"version": "runtime 5.6.7.8"})js",
                    0,
                    "^NDI 5\\.6\\.7\\.8 supported\n$",
                    "^$"},
        ListingCase{"NdiSupportedShortVersion",
                    {"--ndi-supported"},
                    R"js({"version": "5.6"})js",
                    0,
                    "^NDI  supported\n$",
                    "^$"},
        ListingCase{"NdiListingBeforeTheCheck",
                    {"--ndi-supported", "--list-ndi-sources"},
                    kTwoSenders,
                    0,
                    "^\\[\n[\\s\\S]*\\]\n$",
                    "^$"}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

// The streams ffprobe finds in a file, with their size and rates.
nlohmann::json probeDetails(const std::string& path) {
  const qortest::ProcessResult result = qortest::runProcess(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels", "-of", "json", path},
      {.timeout = 20000ms});
  nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
  return document.is_discarded() ? nlohmann::json::object() : document;
}

const nlohmann::json* streamOf(const nlohmann::json& document, const std::string& type) {
  const auto streams = document.find("streams");
  if (streams == document.end() || !streams->is_array()) return nullptr;
  for (const auto& stream : *streams)
    if (stream.value("codec_type", "") == type) return &stream;
  return nullptr;
}

std::string senderScript(const std::string& vanish, const std::string& name = "STUDIO (Cam)") {
  return R"js({"senders": [{"name": ")js" + name + R"js(", "url": "192.0.2.7:5961")js" + vanish + R"js(,
    "video": [{"fourcc": "UYVY", "width": 320, "height": 240, "rate": "25/1"}],
    "audio": [{"sample_rate": 48000, "channels": 2, "samples": 1024}]}]})js";
}

// The median time between the video pictures of a file, in milliseconds
// (FLV's unit), or -1. A loaded machine that cannot encode the first
// pictures in time for the live muxer gets them stamped late or alike, and
// ffprobe's guessed rate from those first ones is then 50 or 1000 a second;
// the run's own rate shows in the median.
double medianPictureSpacingMs(const std::string& path) {
  std::vector<double> times;
  for (const std::string& line : videoEntries(path, "packet=pts_time"))
    if (line != "N/A") times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  std::vector<double> spacings;
  for (size_t i = 1; i < times.size(); ++i) spacings.push_back((times[i] - times[i - 1]) * 1000.0);
  if (spacings.empty()) return -1;
  std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
  return spacings[spacings.size() / 2];
}

struct StreamCase {
  std::string name;
  std::string vanish;  // script text that ends the sender, or empty
  std::string duration;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CorvantNdiStreaming : public ::testing::TestWithParam<StreamCase> {};

// The sender that vanishes mid-stream leaves the last picture repeated and
// silence, and the run ends at its duration like any other.
TEST_P(CorvantNdiStreaming, VideoAndAudioReachTheRtmpServer) {
  const StreamCase& c = GetParam();
  qortest::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.ok()) << rtmp.log();
  TempDir dir;
  const qortest::ProcessResult result =
      runEngine(dir,
                {"--video-source-type=ndi", "--video-source-id=STUDIO (Cam)", "--audio-source-type=ndi",
                 "--audio-source-id=STUDIO (Cam)", "--framerate=25", "--duration=" + c.duration, rtmp.url()},
                senderScript(c.vanish));
  ASSERT_FALSE(result.timedOut) << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Its registry built first, then its seconds of streaming.
  EXPECT_LT(result.wallTime, 60000ms);

  EXPECT_TRUE(rtmp.waitUntilAClientLeft()) << rtmp.log();
  const nlohmann::json document = probeDetails(rtmp.recording());
  const nlohmann::json* video = streamOf(document, "video");
  const nlohmann::json* audio = streamOf(document, "audio");
  ASSERT_NE(video, nullptr) << document.dump();
  ASSERT_NE(audio, nullptr) << document.dump();
  EXPECT_EQ(video->value("codec_name", ""), "h264");
  EXPECT_EQ(video->value("width", 0), 320);
  EXPECT_EQ(video->value("height", 0), 240);
  EXPECT_NEAR(medianPictureSpacingMs(rtmp.recording()), 40.0, 0.5) << "not 25 pictures a second";
  EXPECT_EQ(audio->value("codec_name", ""), "aac");
  EXPECT_EQ(audio->value("sample_rate", ""), "48000");
  EXPECT_EQ(audio->value("channels", 0), 2);
}

// Two senders of one name on two machines, the one listed last sending its
// first picture only after the engine's 100 ms wait: the engine streams that
// sender's pictures (not its namesake's), after the stand-in picture, for
// the whole run. The sender's gap is far longer than the wait, so that an
// engine held up on a loaded machine still starts with the stand-in, and
// long enough that an output still connecting on such a machine (what it
// sends before is lost) gets some of the stand-in's pictures.
// Started and stopped over the web API, the pipeline runs until the
// receiver has the sender's pictures (a loaded machine converts the
// stand-in's large pictures slowly, and a timed run could end first); a
// source stalled on the stand-in never gets there.
TEST(CorvantNdiLateSender, TheSenderFoundStreamsAfterTheStandInPicture) {
  qortest::SrtListener receiver;
  ASSERT_TRUE(receiver.ok()) << receiver.log();
  TempDir dir;
  dir.write("ndi-script.json", R"js({"senders": [
    {"name": "STUDIO (Twin)", "url": "192.0.2.7:5961",
     "video": [{"fourcc": "UYVY", "width": 160, "height": 120, "rate": "30000/1001"}]},
    {"name": "STUDIO (Twin)", "url": "192.0.2.8:5961",
     "video": [{"gap_ms": 8000}, {"fourcc": "UYVY", "width": 320, "height": 240, "rate": "30000/1001"}]}]})js");
  enginetest::WebEngine web = startWebEngine(dir);
  qortest::BackgroundProcess& engine = web.process;
  ASSERT_NE(web.port, 0) << engine.readOut() << engine.readErr();
  const int port = web.port;

  // The name, with its blank, in quotes as an argument line needs it.
  const nlohmann::json start = {{"pipelineId", "ndi"},
                                {"pipelineParams",
                                 "--video-source-type=ndi --video-source-id=\"STUDIO (Twin)\" "
                                 "--audio-source-id=-1 " +
                                     receiver.url() + "?streamid=#!::r=live,m=publish"}};
  const qortest::RawHttpReply started = ask(port, "POST", "/pipeline/start", start.dump());
  ASSERT_EQ(started.statusLine, "HTTP/1.1 200 OK") << started.raw << engine.readOut() << engine.readErr();
  // About two seconds of the sender's pictures at 30 a second.
  // A pipeline that failed ends the wait.
  const auto failed = [&] {
    const nlohmann::json status = nlohmann::json::parse(ask(port, "GET", "/pipeline/status/ndi").body, nullptr, false);
    return !status.is_object() || status.value("pipelineErrorCode", 0) != 0;
  };
  std::vector<int> widths;
  EXPECT_TRUE(qortest::waitUntil(
      [&] {
        widths = pictureWidths(receiver.received());
        return std::count(widths.begin(), widths.end(), 320) >= 60 || failed();
      },
      90000ms, 250ms));
  const qortest::RawHttpReply stopped = ask(port, "POST", "/pipeline/stop", R"({"pipelineId":"ndi"})");
  EXPECT_EQ(stopped.statusLine, "HTTP/1.1 200 OK") << stopped.raw;
  const nlohmann::json status = nlohmann::json::parse(ask(port, "GET", "/pipeline/status/ndi").body, nullptr, false);
  EXPECT_EQ(status.value("pipelineErrorCode", -1), 0) << status.dump();
  EXPECT_EQ(engine.stop(SIGTERM, 20000ms), 0) << engine.readOut() << engine.readErr();
  EXPECT_EQ(engine.readErr(), "");

  widths = pictureWidths(receiver.received());
  ASSERT_FALSE(widths.empty()) << receiver.log();
  EXPECT_EQ(widths.front(), 1920);  // the stand-in picture
  EXPECT_EQ(widths.back(), 320);
  EXPECT_EQ(std::count(widths.begin(), widths.end(), 160), 0) << "the namesake's pictures were streamed";
  EXPECT_GE(std::count(widths.begin(), widths.end(), 320), 60) << widths.size() << " pictures";
}

// A sender whose name holds a blank, named in double quotes wherever
// arguments come as one line (the default configuration, "pipelineParams")
// or as a front end passes them: its pictures and its sound reach the
// receiver. So does a sender named NULL, a word the framework would read as
// no name at all.
TEST(CorvantNdiNames, SendersNamedInQuotesOrNullStream) {
  enum class Way { DefaultConfiguration, PipelineParams, CommandLine };
  const struct {
    const char* name;
    std::string sender;
    std::string named;  // as the line or the argument gives it
    Way way;
  } cases[] = {
      {"DefaultConfiguration", "STUDIO (Cam)", "\"STUDIO (Cam)\"", Way::DefaultConfiguration},
      {"PipelineParams", "STUDIO (Cam)", "\"STUDIO (Cam)\"", Way::PipelineParams},
      {"CommandLineInQuotes", "STUDIO (Cam)", "\"STUDIO (Cam)\"", Way::CommandLine},
      {"NamedNull", "NULL", "NULL", Way::CommandLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qortest::RtmpServer rtmp;
    ASSERT_TRUE(rtmp.ok()) << rtmp.log();
    TempDir dir;
    dir.write("ndi-script.json", senderScript("", c.sender));
    const std::string sources = "--video-source-type=ndi --video-source-id=" + c.named +
                                " --audio-source-type=ndi --audio-source-id=" + c.named + " --framerate=25";
    switch (c.way) {
      case Way::DefaultConfiguration: {
        dir.write("default_config.txt", sources + "\n");
        const qortest::ProcessResult result =
            runEngine(dir, {"--duration=3", rtmp.url()}, qortest::readFile(dir.file("ndi-script.json")));
        ASSERT_FALSE(result.timedOut) << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        break;
      }
      case Way::CommandLine: {
        const qortest::ProcessResult result =
            runEngine(dir,
                      {"--video-source-type=ndi", "--video-source-id=" + c.named, "--audio-source-type=ndi",
                       "--audio-source-id=" + c.named, "--framerate=25", "--duration=3", rtmp.url()},
                      qortest::readFile(dir.file("ndi-script.json")));
        ASSERT_FALSE(result.timedOut) << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        break;
      }
      case Way::PipelineParams: {
        enginetest::WebEngine web = startWebEngine(dir);
        ASSERT_NE(web.port, 0) << web.process.readOut() << web.process.readErr();
        // Streamed until the receiver holds pictures of the sender's size,
        // or the pipeline has failed.
        EXPECT_EQ(enginetest::streamOverWebApi(web.port, "ndi", sources + " " + rtmp.url(), rtmp, 320, 25), "")
            << web.process.readErr();
        EXPECT_EQ(web.process.stop(SIGTERM, 20000ms), 0) << web.process.readErr();
        break;
      }
    }
    enginetest::expectPicturesAndSound(rtmp, 320, 25);
  }
}

INSTANTIATE_TEST_SUITE_P(Ndi, CorvantNdiStreaming,
                         ::testing::Values(StreamCase{"SenderStays", "", "3"},
                                           StreamCase{"SenderVanishesMidStream", ", \"vanish_ms\": 1500", "4"}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
