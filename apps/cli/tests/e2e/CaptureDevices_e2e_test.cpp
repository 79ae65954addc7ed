// Capture devices named by the ids the engine lists for them. An argument
// line has no escapes of its own, so an id whose device path holds a blank
// can be given there only in double quotes: named so wherever arguments come
// as one line (the default configuration, "pipelineParams") or as a front
// end passes them, the devices' pictures and sound reach the server. An id
// that names no device stays no device, and no id adds anything to the
// pipeline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineRuns.h"
#include "qortest/Process.h"
#include "qortest/StreamServers.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using enginetest::ask;
using qortest::TempDir;

// A camera whose path holds blanks and brackets, one whose path holds none,
// and a sound input, as the stand-in provider announces them.
const char kDevices[] =
    "Video/Source\tksvideosrc\tdevice-path\t"
    "\\\\?\\swd#stand-in (virtual) camera#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global\t-\tVirtual Camera\n"
    "Video/Source\tksvideosrc\tdevice-path\t"
    "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f4a1b2c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global\t-\t"
    "USB Camera\n"
    "Audio/Source\twasapisrc\tdevice\t{0.0.1.00000000}.{4f7c3c0e-5a2d-4b1e-9c3a-7d2e8f1a6b90}\t-\tMicrophone\n";

// The stand-in camera's pictures.
constexpr int kCameraWidth = 1280;

std::map<std::string, std::string> engineEnvironment(const TempDir& dir) {
  return {{"LC_ALL", "C.UTF-8"},
          {"GST_REGISTRY", dir.file("registry.bin")},
          {"GST_DEBUG_NO_COLOR", "1"},
          {"QOR_STANDIN_DEVICES", dir.file("devices.txt")}};
}

qortest::ProcessResult runEngine(const TempDir& dir, std::vector<std::string> args) {
  // A fresh plug-in registry first, then the run.
  return enginetest::runEngine(dir, std::move(args), engineEnvironment(dir), 90000ms);
}

// The ids by device name, as the command line lists them (its plain form).
std::map<std::string, std::string> listedIds(const TempDir& dir) {
  const qortest::ProcessResult result =
      runEngine(dir, {"--list-source-devices", "--list-source-devices-print-format=plain"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::map<std::string, std::string> ids;
  std::istringstream lines(result.out);
  const std::regex record(R"re(^\{"name": "([^"]*)", .*"id": "(.*)"\},?$)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, record)) ids[match[1]] = match[2];
  }
  EXPECT_EQ(ids.size(), 3u) << result.out;
  return ids;
}

// The ids by device name as GET /source/device gives them, with the one more
// level of escaping that the web API's JSON adds undone: the command line's
// ids, which a start takes.
std::map<std::string, std::string> webApiIds(int port) {
  std::map<std::string, std::string> ids;
  const nlohmann::json devices = nlohmann::json::parse(ask(port, "GET", "/source/device").body, nullptr, false);
  if (!devices.is_array()) return ids;
  for (const auto& device : devices) {
    const nlohmann::json id = nlohmann::json::parse("\"" + device.value("id", "") + "\"", nullptr, false);
    if (id.is_string()) ids[device.value("name", "")] = id.get<std::string>();
  }
  return ids;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

enum class Way { DefaultConfiguration, PipelineParams, CommandLine };

// The sources as one argument line.
std::string asLine(const std::vector<std::string>& sources) {
  std::string line;
  for (const std::string& source : sources) line += (line.empty() ? "" : " ") + source;
  return line;
}

// The virtual camera and the sound input, both in quotes, streamed to a real
// server in each of the three ways: the server's recording holds the
// camera's pictures and sound.
TEST(CorvantDeviceIds, DevicesNamedInQuotesStream) {
  for (const Way way : {Way::DefaultConfiguration, Way::PipelineParams, Way::CommandLine}) {
    SCOPED_TRACE(static_cast<int>(way));
    qortest::RtmpServer rtmp;
    ASSERT_TRUE(rtmp.ok()) << rtmp.log();
    TempDir dir;
    dir.write("devices.txt", kDevices);
    const auto sources = [](const std::map<std::string, std::string>& ids) {
      return std::vector<std::string>{"--video-source-type=input",
                                      "--video-source-id=" + quoted(ids.at("Virtual Camera")),
                                      "--audio-source-id=" + quoted(ids.at("Microphone"))};
    };
    switch (way) {
      case Way::DefaultConfiguration:
      case Way::CommandLine: {
        const std::map<std::string, std::string> ids = listedIds(dir);
        ASSERT_EQ(ids.count("Virtual Camera") + ids.count("Microphone"), 2u);
        std::vector<std::string> args = {"--duration=3", rtmp.url()};
        if (way == Way::DefaultConfiguration) {
          dir.write("default_config.txt", asLine(sources(ids)) + "\n");
        } else {
          const std::vector<std::string> given = sources(ids);
          args.insert(args.begin(), given.begin(), given.end());
        }
        const qortest::ProcessResult result = runEngine(dir, args);
        ASSERT_FALSE(result.timedOut) << result.err;
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        break;
      }
      case Way::PipelineParams: {
        enginetest::WebEngine web = enginetest::startWebEngine(dir, engineEnvironment(dir));
        ASSERT_NE(web.port, 0) << web.process.readOut() << web.process.readErr();
        // The listers follow the devices in the background.
        std::map<std::string, std::string> ids;
        ASSERT_TRUE(qortest::waitUntil([&] { return (ids = webApiIds(web.port)).size() == 3; }, 60000ms, 100ms));
        // Streamed until the server holds a second of the camera's pictures,
        // or the pipeline has failed.
        EXPECT_EQ(enginetest::streamOverWebApi(web.port, "cam", asLine(sources(ids)) + " " + rtmp.url(), rtmp,
                                               kCameraWidth, 30),
                  "")
            << web.process.readErr();
        EXPECT_EQ(web.process.stop(SIGTERM, 20000ms), 0) << web.process.readErr();
        break;
      }
    }
    enginetest::expectPicturesAndSound(rtmp, kCameraWidth, 30);
  }
}

// Ids bare and in quotes, of devices and of none, given on the command line
// or in the default configuration, to the measuring output: the exit code
// tells whether the device was captured. "@CAMERA", "@USB" and "@MIC" stand
// for the listed ids, "@DIR/" for the run's folder. An id written to close
// its quotes early and add an element names no device, and the element it
// would add (a file writer) writes nothing.
TEST(CorvantDeviceIds, ExitCodes) {
  const struct {
    const char* name;
    Way way;
    std::vector<std::string> sources;
    int exitCode;
  } cases[] = {
      {"VirtualCameraInQuotes", Way::CommandLine, {"--video-source-id=\"@CAMERA\"", "--audio-source-id=-1"}, 0},
      {"VirtualCameraBare", Way::CommandLine, {"--video-source-id=@CAMERA", "--audio-source-id=-1"}, 0},
      {"VirtualCameraInQuotesFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=\"@CAMERA\"", "--audio-source-id=-1"},
       0},
      // Split at its blank, the id's first piece ends in a backslash.
      {"VirtualCameraBareFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=@CAMERA", "--audio-source-id=-1"},
       3},
      {"UsbCameraInQuotes", Way::CommandLine, {"--video-source-id=\"@USB\"", "--audio-source-id=-1"}, 0},
      {"UsbCameraBare", Way::CommandLine, {"--video-source-id=@USB", "--audio-source-id=-1"}, 0},
      {"UsbCameraInQuotesFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=\"@USB\"", "--audio-source-id=-1"},
       0},
      {"MicrophoneInQuotes", Way::CommandLine, {"--video-source-id=@USB", "--audio-source-id=\"@MIC\""}, 0},
      {"MicrophoneBare", Way::CommandLine, {"--video-source-id=@USB", "--audio-source-id=@MIC"}, 0},
      {"MicrophoneInQuotesFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=@USB", "--audio-source-id=\"@MIC\""},
       0},
      {"NoCameraInQuotes", Way::CommandLine, {"--video-source-id=\"studio-cam\"", "--audio-source-id=-1"}, 210},
      {"NoCameraInQuotesFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=\"studio-cam\"", "--audio-source-id=-1"},
       210},
      {"NoMicrophoneInQuotes", Way::CommandLine, {"--video-source-id=@USB", "--audio-source-id=\"desk-mic\""}, 211},
      {"CameraIdThatClosesItsQuotes",
       Way::CommandLine,
       {"--video-source-id=\"x\\\" ! filesink location=\\\"@DIR/added\\\" name=\\\"y\"", "--audio-source-id=-1"},
       210},
      {"MicrophoneIdThatClosesItsQuotes",
       Way::CommandLine,
       {"--video-source-id=@USB", "--audio-source-id=\"x\\\" ! filesink location=\\\"@DIR/added\\\" name=\\\"y\""},
       211},
      // In a line the blanks split it first: what is left of the id ends in
      // a backslash.
      {"CameraIdThatClosesItsQuotesFromTheFile",
       Way::DefaultConfiguration,
       {"--video-source-id=\"x\\\" ! filesink location=\\\"@DIR/added\\\" name=\\\"y\"", "--audio-source-id=-1"},
       3},
  };
  TempDir listing;
  listing.write("devices.txt", kDevices);
  const std::map<std::string, std::string> ids = listedIds(listing);
  ASSERT_EQ(ids.size(), 3u);
  const std::pair<const char*, std::string> placeholders[] = {
      {"@CAMERA", ids.at("Virtual Camera")}, {"@USB", ids.at("USB Camera")}, {"@MIC", ids.at("Microphone")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("devices.txt", kDevices);
    std::vector<std::string> sources = {"--video-source-type=input"};
    for (std::string source : c.sources) {
      for (const auto& [placeholder, id] : placeholders) {
        const size_t at = source.find(placeholder);
        if (at != std::string::npos) source.replace(at, std::string(placeholder).size(), id);
      }
      const size_t at = source.find("@DIR/");
      if (at != std::string::npos) source.replace(at, 5, dir.path() + "/");
      sources.push_back(source);
    }
    std::vector<std::string> args = {"--streaming-protocol=fake", "--duration=1"};
    if (c.way == Way::DefaultConfiguration) {
      dir.write("default_config.txt", asLine(sources) + "\n");
    } else {
      args.insert(args.begin(), sources.begin(), sources.end());
    }
    const qortest::ProcessResult result = runEngine(dir, args);
    ASSERT_FALSE(result.timedOut) << result.err;
    EXPECT_EQ(result.exitCode, c.exitCode & 0xFF) << result.out << result.err;
    struct stat info {};
    EXPECT_NE(stat(dir.file("added").c_str(), &info), 0) << "an element was added";
  }
}

}  // namespace
