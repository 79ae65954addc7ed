#include "ArgumentString.h"
#include "qor/GstRef.h"
#include "qortest/LogCapture.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using korr::qor::applyDefaultConfiguration;
using korr::qor::cAppArguments;
using korr::qor::splitArgumentString;
using korr::qor::StreamingKind;
using Tokens = std::vector<std::string>;

TEST(ArgumentStringSplit, TokensAtBlanksOutsideQuotes) {
  const std::pair<std::string, Tokens> cases[] = {
      {"", {}},
      {"  \n \n ", {}},
      {"a  b", {"a", "b"}},
      {"a\tb", {"a\tb"}},
      {"a\r b", {"a\r", "b"}},
      {"--video-source-name=\"Two Words\" x", {"--video-source-name=\"Two Words\"", "x"}},
      {"--audio-source-name='My App' more", {"--audio-source-name='My App'", "more"}},
      {"\"mixed' quotes\" x", {"\"mixed'", "quotes\" x"}},  // either quote closes the other
      {"'open quote", {"'open quote"}},
      {"\"a b\nc d\" e", {"\"a b", "c d\"", "e"}},  // line end ends the token, quoting stays on
      {"C:\\path\\to\\file \\\"x", {"C:\\path\\to\\file", "\\\"x"}},
      {"\"\"", {"\"\""}},
  };
  for (auto& [text, tokens] : cases) EXPECT_EQ(splitArgumentString(text), tokens) << "[" << text << "]";
}

TEST(ArgumentStringParse, SameTableAndChecksAsTheCommandLine) {
  struct Case {
    std::string text;
    bool skipChecks;
    int code;
  };
  const Case cases[] = {
      {"", false, 101},
      {"", true, 0},
      {"--streaming-protocol=fake", false, 0},
      {"rtmp://h/Live", false, 0},
      {"http://x", false, 101},
      {"--bitrate=08 --streaming-protocol=fake", false, 300},
      {"--no-such-option", true, 300},
      {"--web-api-port=70000 --web-api-mode", false, 300},
  };
  for (auto& c : cases) {
    cAppArguments args;
    testing::internal::CaptureStderr();
    EXPECT_EQ(args.parseArgumentString(c.text, c.skipChecks), c.code) << c.text;
    testing::internal::GetCapturedStderr();
  }

  // The quotes only keep the blank inside the token: the value holds them.
  cAppArguments args;
  ASSERT_EQ(args.parseArgumentString("--Video-Codec=H265  --video-source-name=\"My Window\" rtsp://H/x", false), 0);
  EXPECT_EQ(args.videoCodec, "h265");
  EXPECT_EQ(args.videoSourceName, "\"My Window\"");
  EXPECT_EQ(args.url, "rtsp://H/x");
  EXPECT_EQ(args.getStreamingKind(), StreamingKind::RTSP);
  EXPECT_EQ(args.argumentLine, "--video-codec=h265 --video-source-name=\"My Window\" rtsp://H/x ");

  // A quoted URL keeps its quotes too, and a scheme that begins with a
  // quote names no output.
  for (const char* text : {"\"rtmp://H/Live Key\"", "'rtmp://H/Live Key'", "\"rtmp://H/live\""}) {
    cAppArguments quoted;
    EXPECT_EQ(quoted.parseArgumentString(text, false), 101) << text;
    EXPECT_EQ(quoted.url, text);
    EXPECT_EQ(quoted.getStreamingKind(), StreamingKind::INVALID) << text;
  }
}

// An argument string comes from a client or a file: help must not print and
// end the process, it is one more unknown option.
TEST(ArgumentStringParse, HelpOptionsAreUnknownOptions) {
  for (const char* text :
       {"--help", "-h", "-?", "--help-all", "--help-source", "--help-dev", "--streaming-protocol=fake --help"}) {
    cAppArguments args;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = args.parseArgumentString(text, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 300) << text;
    EXPECT_EQ(out, "") << text;
    EXPECT_EQ(err.rfind("Error parsing application arguments: ", 0), 0u) << text << ": " << err;
  }
}

// A NUL would end its argument where the option parser reads it, and the
// rest of it would be lost without a word: a line or an element that holds
// one is refused whole, and the record keeps what it held.
TEST(ArgumentStringParse, NulCharactersAreRefused) {
  using namespace std::string_literals;
  const std::string lines[] = {
      "--snapshot-path=/d/a\0b --streaming-protocol=snapshot"s,
      "--streaming-protocol=fake --bitrate=1\0"s,
      "--streaming-protocol=fake\0 --bitrate=1"s,
      "\0"s,
      "--streaming-protocol=fake \0 rtmp://h/live"s,
  };
  for (const std::string& line : lines) {
    for (bool skipChecks : {false, true}) {
      cAppArguments args;
      testing::internal::CaptureStderr();
      EXPECT_EQ(args.parseArgumentString(line, skipChecks), 300) << line.size();
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.rfind("Error parsing application arguments: ", 0), 0u) << err;
      EXPECT_NE(err.find("NUL"), std::string::npos) << err;
      EXPECT_FALSE(args.snapshotPath.has_value());
      EXPECT_FALSE(args.streamingProtocol.has_value());
      EXPECT_EQ(args.bitrate, 5000);
    }
  }
  // Elements already split (a performance test case) are judged the same way.
  cAppArguments args;
  testing::internal::CaptureStderr();
  EXPECT_EQ(args.parseArgumentElements({"--streaming-protocol=fake", "--bitrate=7\0"s}, false), 300);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("NUL"), std::string::npos);
  EXPECT_EQ(args.bitrate, 5000);
  EXPECT_FALSE(args.streamingProtocol.has_value());
  // Every other control byte is an ordinary character of its token.
  cAppArguments controls;
  ASSERT_EQ(controls.parseArgumentString("--streaming-protocol=fake --snapshot-path=a\x01\x7F", false), 0);
  EXPECT_EQ(controls.snapshotPath, "a\x01\x7F");
}

// Runs each test in a fresh working folder, where the default configuration
// is looked for.
class DefaultConfiguration : public testing::Test {
 protected:
  void SetUp() override {
    previous = std::filesystem::current_path();
    auto made = korr::qor::gst::adopt(g_dir_make_tmp("corvant-args-XXXXXX", nullptr));
    ASSERT_NE(made, nullptr);
    folder = made.get();
    std::filesystem::current_path(folder);
  }
  void TearDown() override {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
  }
  static void write(const std::string& content) { std::ofstream("default_config.txt", std::ios::binary) << content; }
  // The run's order: the file's first line, then the command line over it.
  int run(const std::vector<std::string>& commandLine, cAppArguments& args, std::string* errText = nullptr) {
    testing::internal::CaptureStderr();
    applyDefaultConfiguration(args);
    std::vector<std::string> storage{"Corvant"};
    storage.insert(storage.end(), commandLine.begin(), commandLine.end());
    std::vector<char*> argv;
    for (auto& element : storage) argv.push_back(element.data());
    argv.push_back(nullptr);
    const int code = args.parse(static_cast<int>(storage.size()), argv.data(), false);
    const std::string err = testing::internal::GetCapturedStderr();
    if (errText) *errText = err;
    return code;
  }

  std::filesystem::path previous;
  std::filesystem::path folder;
};

TEST_F(DefaultConfiguration, FirstLineAppliesAndCommandLineOverrides) {
  write("--bitrate=1234 --video-source-type=test --web-api-port=8080\n--duration=9\n");
  cAppArguments args;
  ASSERT_EQ(run({"--streaming-protocol=fake", "--web-api-port=9090"}, args), 0);
  EXPECT_EQ(args.bitrate, 1234);
  EXPECT_EQ(args.videoSourceType, "test");
  EXPECT_EQ(args.webApiPort, 9090);
  EXPECT_EQ(args.duration, 0);  // second line is not read
  EXPECT_EQ(args.argumentLine, "--streaming-protocol=fake --web-api-port=9090 ");
}

TEST_F(DefaultConfiguration, FlagsFromTheFileStayOn) {
  write("--web-api-mode");
  cAppArguments args;
  ASSERT_EQ(run({}, args), 0);  // no URL needed in web API mode
  EXPECT_EQ(args.webApiMode, 1);
}

TEST_F(DefaultConfiguration, UrlInTheFileIsDropped) {
  write("rtmp://h/live --bitrate=77\n");
  cAppArguments args;
  EXPECT_EQ(run({}, args), 101);
  EXPECT_EQ(args.bitrate, 77);
  cAppArguments withUrl;
  ASSERT_EQ(run({"srt://h:1?streamid=x"}, withUrl), 0);
  EXPECT_EQ(withUrl.url, "srt://h:1?streamid=x");
}

TEST_F(DefaultConfiguration, CrLfLineEnds) {
  write("--bitrate=777\r\n--bitrate=1\r\n");
  cAppArguments args;
  ASSERT_EQ(run({"--streaming-protocol=fake"}, args), 0);
  EXPECT_EQ(args.bitrate, 777);
}

TEST_F(DefaultConfiguration, IgnoredLines) {
  struct Case {
    const char* content;
    bool messageExpected;
  };
  const Case cases[] = {
      {"--bitrate=1 --no-such-option\n", true},
      {"--bitrate=1 --help\n", true},
      {"--bitrate=1 -h\n", true},
      {"--bitrate=1 --web-api-port=65536\n", true},
      {"\n--bitrate=1\n", false},
      {"\r\n--bitrate=1\n", false},
      {"", false},
  };
  for (auto& c : cases) {
    write(c.content);
    cAppArguments args;
    std::string err;
    EXPECT_EQ(run({"--streaming-protocol=fake"}, args, &err), 0) << c.content;
    EXPECT_EQ(args.bitrate, 5000) << c.content;
    EXPECT_EQ(err.find("Error parsing application arguments: ") != std::string::npos, c.messageExpected)
        << c.content << err;
  }
  std::filesystem::remove("default_config.txt");
  cAppArguments args;
  EXPECT_FALSE(applyDefaultConfiguration(args));
  EXPECT_EQ(run({"--streaming-protocol=fake"}, args), 0);
}

// A first line that holds a NUL is not used at all (not its part before the
// NUL either); why is in the engine's log, never before the user.
TEST_F(DefaultConfiguration, LineWithNulIsNotUsed) {
  using namespace std::string_literals;
  for (const std::string& content : {"--bitrate=1234 --snapshot-path=/d/a\0b\n"s, "--bitrate=1234\0\n"s,
                                     "--bitrate=1234 \0 --video-source-type=test\r\n"s}) {
    write(content);
    cAppArguments args;
    std::string err;
    qortest::LogCapture log;
    EXPECT_EQ(run({"--streaming-protocol=fake"}, args, &err), 0);
    EXPECT_EQ(args.bitrate, 5000);
    EXPECT_EQ(args.snapshotPath, "");
    EXPECT_EQ(args.videoSourceType, "monitor");
    EXPECT_EQ(err, "");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"The first line of default_config.txt holds a NUL character: it is not used"});
  }
}

// Only a regular file is read, at most a bounded first line of it, and a
// byte-order mark does not swallow the first option.
TEST_F(DefaultConfiguration, FilesThatAreNoPlainFirstLine) {
  write("\xEF\xBB\xBF--bitrate=4321 --video-source-type=test\n");
  cAppArguments withMark;
  ASSERT_EQ(run({"--streaming-protocol=fake"}, withMark), 0);
  EXPECT_EQ(withMark.bitrate, 4321);
  EXPECT_EQ(withMark.videoSourceType, "test");

  const size_t limit = korr::qor::kDefaultConfigurationMaxLine;
  const std::string padding(limit - std::string("--bitrate=42").size(), ' ');
  write("--bitrate=42" + padding + "\r\n");
  cAppArguments atLimit;
  ASSERT_EQ(run({"--streaming-protocol=fake"}, atLimit), 0);
  EXPECT_EQ(atLimit.bitrate, 42);
  write("--bitrate=42" + padding + " \n--bitrate=7\n");
  cAppArguments overLimit;
  ASSERT_EQ(run({"--streaming-protocol=fake"}, overLimit), 0);
  EXPECT_EQ(overLimit.bitrate, 5000);

  // A FIFO with no writer would block the open and the read for ever.
  std::filesystem::remove("default_config.txt");
  ASSERT_EQ(mkfifo("default_config.txt", 0600), 0);
  cAppArguments fromFifo;
  EXPECT_FALSE(applyDefaultConfiguration(fromFifo));
  std::filesystem::remove("default_config.txt");

  // A link to an endless device.
  std::filesystem::create_symlink("/dev/zero", "default_config.txt");
  cAppArguments fromDevice;
  EXPECT_FALSE(applyDefaultConfiguration(fromDevice));
  std::filesystem::remove("default_config.txt");

  // A link to a regular file is a regular file; a folder is not.
  std::ofstream("real.txt") << "--bitrate=99\n";
  std::filesystem::create_symlink("real.txt", "default_config.txt");
  cAppArguments fromLink;
  EXPECT_TRUE(applyDefaultConfiguration(fromLink));
  EXPECT_EQ(fromLink.bitrate, 99);
  std::filesystem::remove("default_config.txt");
  std::filesystem::create_directory("default_config.txt");
  cAppArguments fromFolder;
  EXPECT_FALSE(applyDefaultConfiguration(fromFolder));
}
