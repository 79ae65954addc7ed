// Values that reach a peer, a file the sources read, or a window: what the
// builder makes of them, before anything plays.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QorPipelineBuilder.h"
#include "QorStaticPlugins.h"
#include "capture/cCaptureVideoSources.h"
#include "qor/GstRef.h"
#include "qortest/Process.h"
#include "qortest/Wav.h"

using namespace korr::qor;

namespace {

cAppArguments fromLine(const std::string& line) {
  cAppArguments arguments;
  EXPECT_EQ(arguments.parseArgumentString(line, false), 0) << line;
  return arguments;
}

class PeerValues : public testing::Test {
 protected:
  static void SetUpTestSuite() { qorapp::registerStaticPlugins(); }
};

// A URL with a control character would carry it to the server, where a line
// end starts a request line of the sender's choosing; a port outside 1 to
// 65535 names no port. Both are refused as a bad URL, for every output.
TEST_F(PeerValues, UrlsWithControlCharactersOrNoPortAreRefused) {
  const std::string plain[] = {"rtsp://127.0.0.1:8554/live", "rtmp://127.0.0.1/live/key",
                               "srt://127.0.0.1:9000?streamid=live"};
  const std::string inserts[] = {"\r", "\n", "\t", "\x7F", "\x01", "\x1F"};
  for (const std::string& url : plain) {
    for (const std::string& insert : inserts) {
      for (const size_t at : {url.find("://") + 3, url.size()}) {
        std::string bad = url;
        bad.insert(at, insert);
        cAppArguments arguments = fromLine("--video-source-type=test --audio-source-id=-1 " + url);
        arguments.url = bad;
        const BuiltPipeline built = buildPipelineFromArguments(arguments);
        EXPECT_EQ(built.status, 101) << url << " with byte " << static_cast<int>(insert[0]) << " at " << at;
        EXPECT_FALSE(built.pipeline);
      }
    }
  }
  const struct {
    std::string url;
    QorStatus expected;
  } ports[] = {
      {"rtmp://127.0.0.1:99999/live/key", 101},
      {"rtmp://127.0.0.1:65536/live/key", 101},
      {"rtmp://127.0.0.1:0/live/key", 101},
      {"rtmp://127.0.0.1:12ab/live/key", 101},
      {"rtsp://user:pw@127.0.0.1:70000/live", 101},
      {"rtsp://[::1]:99999/live", 101},
      {"srt://127.0.0.1:99999?streamid=live", 101},
      {"rtmp://127.0.0.1:65535/live/key", 0},
      {"rtmp://127.0.0.1:1/live/key", 0},
      {"rtmp://127.0.0.1/live/key", 0},
      {"rtsp://user:pw@127.0.0.1:8554/live", 0},
      {"rtsp://[::1]:8554/live", 0},
      {"srt://127.0.0.1:9000?streamid=live:99999", 0},
      // An escape the sink cannot read back: the SRT sink read its maxbw
      // from no text and crashed the process.
      {"srt://127.0.0.1:9000?streamid=x&maxbw=100-%-x", 101},
      {"srt://127.0.0.1:9000?streamid=x&latency=%zz", 101},
      {"srt://127.0.0.1:9000?streamid=x%00", 101},
      {"rtmp://127.0.0.1/live/key%", 101},
      {"rtsp://127.0.0.1:8554/li%2", 101},
      {"srt://127.0.0.1:9000?streamid=x&latency=%32%30", 0},
      {"rtmp://127.0.0.1/live/k%2Fy", 0},
      // Not read, the RTMP sink streams to its own default address.
      {"rtmp://127.0.0.1/live/x ! filesink location=added.flv", 101},
      {"rtsp://127.0.0.1:8554/a b", 101},
      {"srt://127.0.0.1:9000?streamid=a b", 101},
  };
  for (const auto& c : ports) {
    cAppArguments arguments = fromLine("--video-source-type=test --audio-source-id=-1 " + c.url.substr(0, 7) + "x/y");
    arguments.url = c.url;
    EXPECT_EQ(buildPipelineFromArguments(arguments).status, c.expected) << c.url;
  }
}

// A sound file of a type the source cannot read is written as nothing, and
// a description with a piece missing does not parse (2); one that holds no
// sound would be opened over and over, and is refused with 3.
TEST_F(PeerValues, SoundFilesThatCannotBeReadAreRefused) {
  qortest::TempDir dir;
  const std::string wav = qortest::wavFile(48000);
  const std::string header = wav.substr(0, 44);
  const struct {
    std::string name;
    std::string content;
    std::string format;
    QorStatus expected;
  } cases[] = {
      {"a.wav", wav, "auto", 0},
      {"a.mp4", wav, "auto", 0},
      {"a.WAV", wav, "auto", 2},
      {"a.mp3", wav, "auto", 2},
      {"noextension", wav, "auto", 2},
      {"a.", wav, "auto", 2},
      {"a.mp3", wav, "wav", 0},
      {"noextension", wav, "mp4", 0},
      {"empty.wav", "", "auto", 3},
      {"header.wav", header, "auto", 3},
      {"header.mp3", header, "wav", 3},
      {"short.wav", "RIFF", "auto", 3},
      // A list chunk and then the sound.
      {"listed.wav", wav.substr(0, 36) + std::string("LIST\x04\x00\x00\x00INFO", 12) + wav.substr(36), "auto", 0},
      {"listed-header.wav", wav.substr(0, 36) + std::string("LIST\x04\x00\x00\x00INFO", 12) + wav.substr(36, 8), "auto",
       3},
      // No RIFF file at all: the reader judges it, once.
      {"text.wav", "no sound here", "auto", 0},
  };
  for (const auto& c : cases) {
    dir.write(c.name, c.content);
    const BuiltPipeline built = buildPipelineFromArguments(
        fromLine("--video-source-type=test --audio-source-type=file --streaming-protocol=fake "
                 "--audio-source-file-format=" +
                 c.format + " --audio-source-file-path=" + dir.file(c.name)));
    EXPECT_EQ(built.status, c.expected) << c.name << " as " << c.format;
  }
}

// A window source that names no window (no name, an empty one, the handle
// 0) is the window no window has: the capture elements read the handle 0 as
// "the whole monitor". The window sound of no process is no capture at all.
TEST_F(PeerValues, WindowSourcesThatNameNoWindow) {
  for (const std::string line :
       {"--video-source-type=window", "--video-source-type=window --video-source-name=",
        "--video-source-type=window --video-source-id=0", "--video-source-type=window --video-source-id=+00"}) {
    const BuiltPipeline built = buildPipelineFromArguments(fromLine(line + " --audio-source-id=-1 fake://"));
    ASSERT_EQ(built.status, 0) << line;
    const std::string description = built.pipeline->getLaunchDescription();
    EXPECT_NE(description.find("window-handle=18446744073709551615 "), std::string::npos) << description;
  }
  EXPECT_EQ(makeWindowCaptureSourceByHandle(0, false, 2)->getSourceElement(),
            "gdiscreencapsrc window-handle=18446744073709551615 cursor=0");

  for (const std::string line :
       {"--audio-source-type=window --audio-source-id=0", "--audio-source-type=window --audio-source-id=12289",
        "--audio-source-type=window --audio-source-name=NoSuchWindow"}) {
    const BuiltPipeline built = buildPipelineFromArguments(fromLine("--video-source-type=test " + line + " fake://"));
    EXPECT_EQ(built.status, 211) << line;
    EXPECT_FALSE(built.pipeline) << line;
  }
}

}  // namespace
