// The engine's device and window listings, run as a subprocess over the
// stand-in machine: a device fixture for the device provider and a window
// fixture for the window services.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qortest/Process.h"

namespace {

using namespace std::chrono_literals;
using qortest::TempDir;

struct Listing {
  std::string name;
  std::vector<std::string> args;
  std::string devices;  // device fixture; empty: no fixture at all
  std::string windows;  // window fixture; empty: no fixture at all
  int exitCode;
  std::string out;  // exactly
  bool json;        // standard output (between the marker lines for devices) is JSON
};

const char* kBegin = "source-devices-list-begin\n[\n";
const char* kEnd = "\n]\nsource-devices-list-end\n";

std::string devicesFixture() {
  return "Video/Source\tksvideosrc\tdevice-path\t\\\\?\\usb#vid_046d \"HD\"\t-\tHD Webcam \"C920\"\n"
         "Audio/Source\twasapisrc\tdevice\t{0.0.1.00000000}.{a1}\t-\tMicrophone (USB)\n"
         "Source/Monitor\td3d11screencapturesrc\tmonitor-index\t1\tdisplay.coordinates.left=(int)1920, "
         "display.coordinates.right=(int)4480, display.coordinates.top=(int)0, display.coordinates.bottom=(int)1440, "
         "display.hdr=(boolean)false\tDELL U2720Q\n"
         "Source/Monitor\td3d11screencapturesrc\tmonitor-index\t0\tdisplay.size.width=(int)1920, "
         "display.size.height=(int)1080\tGeneric PnP Monitor\n"
         "Audio/Source\twasapi2src\tdevice\t{0.0.1.00000000}.{a1}\t-\tMicrophone (USB) (wasapi2)\n";
}

std::vector<Listing> listings(uint32_t appPid) {
  const std::string camera = "\"name\": \"HD Webcam \\\"C920\\\"\", \"type\": \"video\", \"module\": \"default\", ";
  const std::string cameraJson =
      "{" + camera + "\"id\": \"\\\\\\\\\\\\\\\\\\\\?\\\\\\\\usb\\\\#vid_046d\\\\ \\\\\\\"HD\\\\\\\"\"}";
  const std::string devicesTail =
      ",\n{\"name\": \"Microphone (USB)\", \"type\": \"audio\", \"module\": \"default\", "
      "\"id\": \"\\\\{0.0.1.00000000\\\\}.\\\\{a1\\\\}\"},\n"
      "{\"name\": \"DELL U2720Q\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", \"id\": \"1\", "
      "\"width\": \"2560\", \"height\": \"1440\", \"hdr\": \"false\"},\n"
      "{\"name\": \"Generic PnP Monitor\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", "
      "\"id\": \"0\", \"width\": \"1920\", \"height\": \"1080\"}";
  const std::string plainTail =
      ",\n{\"name\": \"Microphone (USB)\", \"type\": \"audio\", \"module\": \"default\", "
      "\"id\": \"\\{0.0.1.00000000\\}.\\{a1\\}\"},\n"
      "{\"name\": \"DELL U2720Q\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", \"id\": \"1\", "
      "\"width\": \"2560\", \"height\": \"1440\", \"hdr\": \"false\"},\n"
      "{\"name\": \"Generic PnP Monitor\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", "
      "\"id\": \"0\", \"width\": \"1920\", \"height\": \"1080\"}";
  const std::string pid = std::to_string(appPid);
  return {
      {"DevicesAsJson",
       {"--list-source-devices"},
       devicesFixture(),
       "",
       0,
       kBegin + cameraJson + devicesTail + kEnd,
       true},
      {"DevicesPlain",
       {"--list-source-devices", "--list-source-devices-print-format=PLAIN"},
       devicesFixture(),
       "",
       0,
       std::string(kBegin) + "{\"name\": \"HD Webcam \"C920\"\", \"type\": \"video\", \"module\": \"default\", " +
           "\"id\": \"\\\\\\\\\\?\\\\usb\\#vid_046d\\ \\\"HD\\\"\"}" + plainTail + kEnd,
       false},
      {"NoDevices", {"--list-source-devices"}, "", "", 0, std::string(kBegin) + kEnd, true},
      {"NoDevicesPlain",
       {"--list-source-devices", "--list-source-devices-print-format=plain"},
       "",
       "",
       0,
       std::string(kBegin) + kEnd,
       true},
      {"OtherFormat",
       {"--list-source-devices", "--list-source-devices-print-format=xml"},
       devicesFixture(),
       "",
       255,
       "",
       false},
      {"Windows",
       {"--list-windows"},
       "",
       "0x10\t" + pid +
           "\t1280x720\tve\tDeck \"Q3\" \\ draft\n"
           "0x20\t" +
           pid +
           "\t0x720\tve\tzero width\n"
           "0x30\t" +
           pid +
           "\t640x0\tve\tzero height\n"
           "0x40\t" +
           pid +
           "\t-\tve\tno rectangle\n"
           "0x50\t999999999\t300x200\tve\tCaf\xc3\xa9/\tab\n",
       0,
       "[\n{ \"id\": \"16\", \"width\": 1280, \"height\": 720, \"application\": \"Deck \\\"Pro\\\"\\\\2.exe\", "
       "\"label\": \"Deck \\\"Q3\\\" \\\\ draft\"},\n"
       "{ \"id\": \"80\", \"width\": 300, \"height\": 200, \"application\": \"unknown\", "
       "\"label\": \"Caf\xc3\xa9\\/\\tab\"}\n]\n",
       true},
      {"OnlyZeroSizeWindows",
       {"--list-windows"},
       "",
       "0x20\t" + pid + "\t0x720\tve\tzero width\n",
       0,
       "[\n\n]\n",
       true},
      {"NoWindows", {"--list-windows"}, "", "", 0, "[\n\n]\n", true},
  };
}

TEST(CorvantListing, DevicesAndWindows) {
  TempDir dir;
  // A running program whose executable name holds a quote and a backslash.
  const std::string app = dir.file("Deck \"Pro\"\\2.exe");
  std::filesystem::copy_file("/bin/sleep", app);
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  qortest::BackgroundProcess running({app, "60"}, dir.file("app.out"), dir.file("app.err"));
  ASSERT_GT(running.pid(), 0);

  for (const Listing& c : listings(static_cast<uint32_t>(running.pid()))) {
    SCOPED_TRACE(c.name);
    if (!c.devices.empty()) dir.write("devices.txt", c.devices);
    if (!c.windows.empty()) dir.write("windows.txt", c.windows);
    std::vector<std::string> argv = {QOR_CORVANT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.timeout = 30000ms;
    options.env = {{"LC_ALL", "C.UTF-8"},
                   {"GST_REGISTRY", dir.file("registry.bin")},
                   {"QOR_STANDIN_DEVICES", c.devices.empty() ? "" : dir.file("devices.txt")},
                   {"QOR_WINDOWS_FIXTURE", c.windows.empty() ? "" : dir.file("windows.txt")}};
    const qortest::ProcessResult result = qortest::runProcess(argv, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    if (c.json) {
      std::string text = result.out;
      if (text.rfind("source-devices-list-begin\n", 0) == 0)
        text = text.substr(26, text.size() - 26 - std::string("source-devices-list-end\n").size());
      EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
  }
}

}  // namespace
