// The engine captures the stand-in monitor and a stand-in window at the
// frame rate asked, 1080p at 60 included, and the receiver gets a stream of
// that rate.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/Process.h"
#include "qortest/StreamServers.h"

namespace {

using namespace std::chrono_literals;

// ffprobe's "key=value" lines for the first video stream of a file.
std::map<std::string, std::string> probeVideoStream(const std::string& path) {
  const qortest::ProcessResult probe =
      qortest::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height,r_frame_rate", "-of", "default=noprint_wrappers=1", path});
  std::map<std::string, std::string> fields;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

TEST(CorvantCaptureRates, SixtyFramesASecondAt1080pOnTheMonitorAndOnAWindow) {
  qortest::TempDir dir;
  // The window belongs to a running program, as the window services demand.
  qortest::BackgroundProcess running = qortest::runProgramNamed(dir, "Deck.exe", 120);
  ASSERT_GT(running.pid(), 0);
  dir.write("windows.txt", "0x7001\t" + std::to_string(running.pid()) + "\t1920x1080\tve\tDeck - Slide 1\n");

  const struct {
    const char* what;
    std::vector<std::string> source;
  } cases[] = {
      // The default source, sound included, as a user runs it.
      {"default monitor", {}},
      {"window", {"--video-source-type=window", "--video-source-name=Slide 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qortest::SrtListener receiver;
    ASSERT_TRUE(receiver.ok()) << receiver.log();
    // A loaded machine may take many seconds to encode its first 1080p
    // pictures: a run too short for that never delivers and ends with 102.
    std::vector<std::string> argv = {QOR_CORVANT, "--framerate=60", "--width=1920", "--height=1080", "--duration=15"};
    argv.insert(argv.end(), c.source.begin(), c.source.end());
    argv.push_back(receiver.url() + "?streamid=#!::r=live,m=publish");
    qortest::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.timeout = 120s;
    options.env = {{"LC_ALL", "C.UTF-8"},
                   {"GST_REGISTRY", dir.file("registry.bin")},
                   {"QOR_WINDOWS_FIXTURE", dir.file("windows.txt")}};
    const qortest::ProcessResult result = qortest::runProcess(argv, options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    const auto stream = probeVideoStream(receiver.received());
    EXPECT_EQ(stream.count("codec_name") ? stream.at("codec_name") : "", "h264");
    EXPECT_EQ(stream.count("r_frame_rate") ? stream.at("r_frame_rate") : "", "60/1");
    EXPECT_EQ(stream.count("width") ? stream.at("width") : "", "1920");
    EXPECT_EQ(stream.count("height") ? stream.at("height") : "", "1080");
  }
}

}  // namespace
