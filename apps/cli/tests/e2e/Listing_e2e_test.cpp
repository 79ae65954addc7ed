// The engine's device and window listings, run as a subprocess over the
// stand-in machine: a device fixture for the device provider and a window
// fixture for the window services.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "qortest/Process.h"
#include "qortest/RawHttp.h"
#include "qortest/Wait.h"

namespace {

using namespace std::chrono_literals;
using qortest::TempDir;

// One run of the engine: the fixtures it sees and the exact exit code and output it must give. The
// name only labels failures.
struct Listing {
  std::string name;
  std::vector<std::string> args;
  std::string devices;  // device fixture; empty: no fixture at all
  std::string windows;  // window fixture; empty: no fixture at all
  int exitCode;
  std::string out;  // exactly
  bool json;        // standard output (between the marker lines for devices) is JSON
};

// The brackets are part of the markers here, so an empty list is these two strings joined, with a
// blank line between the brackets.
const char* kBegin = "source-devices-list-begin\n[\n";
const char* kEnd = "\n]\nsource-devices-list-end\n";

// Tab-separated, one device a line. The last line repeats the microphone's id under a second
// provider element, and no expected listing shows it. The first monitor has only edges, so its
// size must be computed: 4480 - 1920 = 2560 wide and 1440 - 0 = 1440 high. The second gives its
// size outright and no HDR field, so its entry has no "hdr".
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

// The table is built at run time because the window fixtures need the process id of a program that
// is really running.
std::vector<Listing> listings(uint32_t appPid) {
  const std::string camera = "\"name\": \"HD Webcam \\\"C920\\\"\", \"type\": \"video\", \"module\": \"default\", ";
  // Ids are escaped twice in JSON: first a backslash before each special character, then JSON's
  // own escaping. The microphone's {a1} becomes \{a1\} and is then written \\{a1\\}. Names get
  // only the JSON escaping.
  const std::string cameraJson =
      "{" + camera + "\"id\": \"\\\\\\\\\\\\\\\\\\\\?\\\\\\\\usb\\\\#vid_046d\\\\ \\\\\\\"HD\\\\\\\"\"}";
  const std::string devicesTail =
      ",\n{\"name\": \"Microphone (USB)\", \"type\": \"audio\", \"module\": \"default\", "
      "\"id\": \"\\\\{0.0.1.00000000\\\\}.\\\\{a1\\\\}\"},\n"
      "{\"name\": \"DELL U2720Q\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", \"id\": \"1\", "
      "\"width\": \"2560\", \"height\": \"1440\", \"hdr\": \"false\"},\n"
      "{\"name\": \"Generic PnP Monitor\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", "
      "\"id\": \"0\", \"width\": \"1920\", \"height\": \"1080\"}";
  // The same devices in the PLAIN format, where ids keep the first escaping only: {a1} is written
  // \{a1\}.
  const std::string plainTail =
      ",\n{\"name\": \"Microphone (USB)\", \"type\": \"audio\", \"module\": \"default\", "
      "\"id\": \"\\{0.0.1.00000000\\}.\\{a1\\}\"},\n"
      "{\"name\": \"DELL U2720Q\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", \"id\": \"1\", "
      "\"width\": \"2560\", \"height\": \"1440\", \"hdr\": \"false\"},\n"
      "{\"name\": \"Generic PnP Monitor\", \"type\": \"monitor\", \"module\": \"default\", \"idx\": \"0\", "
      "\"id\": \"0\", \"width\": \"1920\", \"height\": \"1080\"}";
  const std::string pid = std::to_string(appPid);
  // The PLAIN camera name keeps its bare quotes, so that row is not JSON, while an empty PLAIN
  // list still is. Lower-case "plain" is accepted; an unknown format prints nothing and exits with
  // 255. In the Windows row, ids turn from hexadecimal to decimal (0x10 is 16, 0x50 is 80),
  // windows with a zero side or no rectangle are dropped, and a process id that names no program
  // gives the application "unknown".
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
  qortest::BackgroundProcess running = qortest::runProgramNamed(dir, "Deck \"Pro\"\\2.exe", 60);
  // Without the running program the application names could not be looked up, so no row would mean
  // anything.
  ASSERT_GT(running.pid(), 0);

  for (const Listing& c : listings(static_cast<uint32_t>(running.pid()))) {
    SCOPED_TRACE(c.name);
    // The folder is shared by all rows and files of earlier rows stay in it. A row without a
    // fixture is therefore told so by the empty variable below, not by a missing file.
    if (!c.devices.empty()) dir.write("devices.txt", c.devices);
    if (!c.windows.empty()) dir.write("windows.txt", c.windows);
    std::vector<std::string> argv = {QOR_CORVANT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.timeout = 30000ms;
    // The registry file lies in the shared folder, so later rows can use the one the first run
    // built.
    options.env = {{"LC_ALL", "C.UTF-8"},
                   {"GST_REGISTRY", dir.file("registry.bin")},
                   {"QOR_STANDIN_DEVICES", c.devices.empty() ? "" : dir.file("devices.txt")},
                   {"QOR_WINDOWS_FIXTURE", c.windows.empty() ? "" : dir.file("windows.txt")}};
    const qortest::ProcessResult result = qortest::runProcess(argv, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.out);
    // Holds for the refused format as well: the exit code alone reports it.
    EXPECT_EQ(result.err, "");
    if (c.json) {
      std::string text = result.out;
      // The marker lines are cut off before the check: 26 is the length of the first with its
      // newline. An empty device list is 55 bytes, less 26 and 24, which leaves the 5 bytes of the
      // brackets and their newlines. Window listings have no markers and are checked whole.
      if (text.rfind("source-devices-list-begin\n", 0) == 0)
        text = text.substr(26, text.size() - 26 - std::string("source-devices-list-end\n").size());
      EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
  }
}

// Names that are no UTF-8 (a device's, a window's title, an executable's, an
// NDI sender's) are written with U+FFFD in their place and the rest kept, by
// every listing, so that a strict JSON reader takes each whole: on the
// command line and through the web API alike.
class NamesThatAreNoUtf8 {
 public:
  NamesThatAreNoUtf8() {
    // Both windows below carry this program's process id, so its name must come out twice in a
    // window listing.
    running = qortest::runProgramNamed(dir, "Deck \xff.exe", 60);
    const std::string pid = std::to_string(running.pid());
    // Two kinds of bad text: a byte that can never occur in UTF-8, and a three-byte sequence cut
    // off after its second byte.
    dir.write("windows.txt", "0x10\t" + pid + "\t1280x720\tve\tBad \xff Title\n" + "0x20\t" + pid +
                                 "\t640x480\tve\tCut \xe2\x82 short \"q\"\n");
    dir.write("devices.txt",
              "Video/Source\tksvideosrc\tdevice-path\tcam1\t-\tBad \xff Cam\n"
              "Source/Monitor\td3d11screencapturesrc\tmonitor-index\t0\tdisplay.size.width=(int)1920, "
              "display.size.height=(int)1080\tScreen \xfe\n");
    // The sender's name is a list of byte values, since a JSON string could not carry the lone
    // byte 255.
    dir.write("ndi.json", R"js({"senders": [{"name": [67, 65, 77, 32, 255, 40, 49, 41], "url": "10.0.0.1:5961"}]})js");
  }
  // A constructor cannot use the fatal assertions, so each test asserts this before it relies on
  // the window fixture.
  bool ready() { return running.pid() > 0; }

  // Used for the single runs and for the web API process alike, so both read the same fixtures and
  // the same registry file.
  qortest::ProcessOptions options() const {
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.timeout = 30000ms;
    options.env = {{"LC_ALL", "C.UTF-8"},
                   {"GST_REGISTRY", dir.file("registry.bin")},
                   {"QOR_STANDIN_DEVICES", dir.file("devices.txt")},
                   {"QOR_WINDOWS_FIXTURE", dir.file("windows.txt")},
                   {"QOR_NDI_STANDIN_SCRIPT", dir.file("ndi.json")}};
    return options;
  }
  std::string file(const std::string& name) const { return dir.file(name); }

  // The names as every listing must give them.
  static std::vector<std::string> deviceNames() { return {"Bad \xef\xbf\xbd Cam", "Screen \xef\xbf\xbd"}; }
  // The cut sequence gives two replacement characters, one for each of its bytes, not one for the
  // whole.
  static std::vector<std::string> windowLabels() {
    return {"Bad \xef\xbf\xbd Title", "Cut \xef\xbf\xbd\xef\xbf\xbd short \"q\""};
  }
  static std::string application() { return "Deck \xef\xbf\xbd.exe"; }
  static std::string ndiName() { return "CAM \xef\xbf\xbd(1)"; }

 private:
  TempDir dir;
  // Declared after the folder and so destroyed before it.
  qortest::BackgroundProcess running;
};

// Parsed by the strict reader; a failure names the reader's complaint.
nlohmann::json strictJson(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << text;
    // The null value makes valuesOf return an empty list, so the comparison that follows fails too
    // instead of throwing.
    return nlohmann::json();
  }
}

// Items without the key, or with a value that is no string, are skipped; the list then comes out
// shorter than expected and the comparison shows it.
std::vector<std::string> valuesOf(const nlohmann::json& list, const char* key) {
  std::vector<std::string> values;
  if (!list.is_array()) return values;
  for (const auto& item : list)
    if (item.is_object() && item.contains(key) && item[key].is_string()) values.push_back(item[key].get<std::string>());
  return values;
}

TEST(CorvantListing, NamesThatAreNoUtf8ParseStrictlyOnTheCommandLine) {
  NamesThatAreNoUtf8 machine;
  ASSERT_TRUE(machine.ready());
  // Returns a value, so it can only use the expectations that let the test go on; the output is
  // checked by the callers.
  auto run = [&](const std::string& option) {
    const qortest::ProcessResult result = qortest::runProcess({QOR_CORVANT, option}, machine.options());
    EXPECT_FALSE(result.timedOut) << option;
    EXPECT_EQ(result.exitCode, 0) << option << ": " << result.err;
    return result.out;
  };

  std::string devices = run("--list-source-devices");
  const std::string begin = "source-devices-list-begin\n", end = "source-devices-list-end\n";
  ASSERT_EQ(devices.rfind(begin, 0), 0u) << devices;
  // Keeps the unsigned subtraction below from wrapping round when the output is too short to hold
  // both markers.
  ASSERT_GE(devices.size(), begin.size() + end.size());
  devices = devices.substr(begin.size(), devices.size() - begin.size() - end.size());
  const nlohmann::json deviceList = strictJson(devices);
  EXPECT_EQ(valuesOf(deviceList, "name"), NamesThatAreNoUtf8::deviceNames());
  // The ids come from the fixture's property values: the camera's device path and the monitor's
  // index, the latter as a string.
  EXPECT_EQ(valuesOf(deviceList, "id"), (std::vector<std::string>{"cam1", "0"}));

  const nlohmann::json windows = strictJson(run("--list-windows"));
  EXPECT_EQ(valuesOf(windows, "label"), NamesThatAreNoUtf8::windowLabels());
  EXPECT_EQ(valuesOf(windows, "application"),
            (std::vector<std::string>{NamesThatAreNoUtf8::application(), NamesThatAreNoUtf8::application()}));

  const nlohmann::json ndi = strictJson(run("--list-ndi-sources"));
  EXPECT_EQ(valuesOf(ndi, "name"), std::vector<std::string>{NamesThatAreNoUtf8::ndiName()});
  EXPECT_EQ(valuesOf(ndi, "address"), std::vector<std::string>{"10.0.0.1:5961"});
}

TEST(CorvantListing, NamesThatAreNoUtf8ParseStrictlyThroughTheWebApi) {
  NamesThatAreNoUtf8 machine;
  ASSERT_TRUE(machine.ready());
  const int base = qortest::freeLoopbackPort();
  qortest::BackgroundProcess engine({QOR_CORVANT, "--web-api-mode", "--web-api-port=" + std::to_string(base)},
                                    machine.file("engine.out"), machine.file("engine.err"), machine.options());
  ASSERT_TRUE(engine.waitForOutput("listening on port :", 90000ms)) << engine.readOut() << engine.readErr();
  std::smatch match;
  const std::string out = engine.readOut();
  ASSERT_TRUE(std::regex_search(out, match, std::regex("listening on port :([0-9]+)")));
  // Requests go to the port the engine reports, not to the one it was asked to use.
  const int port = std::stoi(match[1]);
  auto get = [&](const std::string& route) {
    const qortest::RawHttpReply reply = qortest::rawHttpExchange(
        port, "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10000ms);
    // Checked on each poll, so a single reply other than 200 fails the test even if a later one is
    // good.
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << route << ": " << reply.raw;
    return reply.body;
  };

  // The listers follow the devices and the senders in the background: their
  // lists fill within moments, well inside the ceiling.
  std::string devices, ndi;
  // The assignment keeps the last reply for the message and for the parse below. The text searched
  // for is the readable part of the name, so a badly written replacement character shows up in the
  // comparison, not as a timeout.
  EXPECT_TRUE(qortest::waitUntil([&] { return (devices = get("/source/device")).find("Screen") != std::string::npos; },
                                 15000ms, 50ms))
      << devices;
  EXPECT_TRUE(qortest::waitUntil([&] { return (ndi = get("/source/ndi")).find("10.0.0.1") != std::string::npos; },
                                 15000ms, 50ms))
      << ndi;
  EXPECT_EQ(valuesOf(strictJson(devices), "name"), NamesThatAreNoUtf8::deviceNames());
  EXPECT_EQ(valuesOf(strictJson(ndi), "name"), std::vector<std::string>{NamesThatAreNoUtf8::ndiName()});

  // Asked for once, without waiting: the first answer must already hold both windows.
  const nlohmann::json windows = strictJson(get("/source/window"));
  EXPECT_EQ(valuesOf(windows, "label"), NamesThatAreNoUtf8::windowLabels());
  EXPECT_EQ(valuesOf(windows, "application"),
            (std::vector<std::string>{NamesThatAreNoUtf8::application(), NamesThatAreNoUtf8::application()}));
  EXPECT_EQ(engine.stop(15, 10000ms), 0);
}

}  // namespace
