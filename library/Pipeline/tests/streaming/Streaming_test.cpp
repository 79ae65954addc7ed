/*
 * Tests the streaming outputs at three depths: the launch text an output object produces, the
 * parsing of that text by GStreamer once it is joined with sources and encoders, and real runs
 * that write a JPEG file. The two tables near the top compare strings and log messages without a
 * pipeline. The JoinedDescription fixture then builds whole descriptions with join() and passes
 * them to the parser or to a running pipeline. The last test drives the file output's beginOutput
 * and endOutput around a run and looks on disk to see where the picture landed when symbolic links
 * lie on the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EncodingTestSupport.h"
#include "QorHwEncoderStandIns.h"
#include "encoding/cEncodingAudioCfg.h"
#include "encoding/cEncodingVideoCfg.h"
#include "qortest/LogCapture.h"
#include "qortest/Process.h"
#include "qortest/TestLaunchPipeline.h"
#include "streaming/cStreamingCfg.h"

using namespace korr::qor;

namespace {

// Returns the object it was given, so a table row can build a configured output in one expression.
// Nothing here checks that the URL was accepted; a refused one shows up later as a mismatch in the
// caller's expectations.
std::shared_ptr<cStreamingCfg> withUrl(std::shared_ptr<cStreamingCfg> output, const std::string& url) {
  output->setUrl(url);
  return output;
}

// One row of the output table. The row holds a factory instead of a finished output, so the object
// is created inside the test that uses it and shares no state with other rows.
struct OutputCase {
  const char* name;
  std::function<std::shared_ptr<cStreamingCfg>()> make;
  std::string sink;
  // What an audio branch is linked to: a reference to a named element such as "muxer.", a sink of
  // its own such as "fakesink", or empty for the file output, which takes no audio.
  std::string join;
  const char* protocol;
  ElementKind kind;
  bool noQueues;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OutputCase. Without it a failure would print the row as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class StreamingOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StreamingOutput, SinkTextAndJoin) {
  const OutputCase& c = GetParam();
  auto output = c.make();
  EXPECT_EQ(output->getSinkElement(), c.sink);
  EXPECT_EQ(output->getDescription(), c.sink);
  EXPECT_EQ(output->getAudioJoin(), c.join);
  EXPECT_EQ(output->getProtocolName(), c.protocol);
  // The same name is written into the sink text of each row, which is how the element object and
  // the launched element refer to one another. For the fake output it sits on the identity, not on
  // the fakesink, hence that row's kind.
  EXPECT_EQ(output->getStreamingElement().getName(), "streaming-out-element");
  EXPECT_EQ(output->getStreamingElement().getKind(), c.kind);
  EXPECT_EQ(output->hasNoQueues(), c.noQueues);
  EXPECT_FALSE(output->isAppStreaming());
}

// The closing lambda turns the row name into the test name, for example
// Kinds/StreamingOutput.SinkTextAndJoin/Rtmp. Row names must therefore be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamingOutput,
    ::testing::Values(
        OutputCase{"Rtmp", [] { return withUrl(std::make_shared<cStreamingRtmpCfg>(), "rtmp://host/live/stream"); },
                   "flvmux streamable=true name=muxer ! rtmp2sink location=rtmp://host/live/stream "
                   "name=streaming-out-element",
                   "muxer.", "rtmp", ElementKindRtmpSink, false},
        OutputCase{"RtmpBitrate",
                   [] {
                     // The bitrate reaches the sink unscaled, 6000000 in and max-bitrate=6000000
                     // out. Without the call the property is missing from the text, as the row
                     // above expects.
                     auto output = withUrl(std::make_shared<cStreamingRtmpCfg>(), "rtmp://host/live/stream");
                     output->setBitrate(6000000);
                     return output;
                   },
                   "flvmux streamable=true name=muxer ! rtmp2sink location=rtmp://host/live/stream "
                   "max-bitrate=6000000 name=streaming-out-element",
                   "muxer.", "rtmp", ElementKindRtmpSink, false},
        // A query's "?" and "&" are no plain launch text: one quoted token.
        OutputCase{"RtmpQuery", [] { return withUrl(std::make_shared<cStreamingRtmpCfg>(), "rtmp://h/app?key=a&b=c"); },
                   "flvmux streamable=true name=muxer ! rtmp2sink location=\"rtmp://h/app?key=a&b=c\" "
                   "name=streaming-out-element",
                   "muxer.", "rtmp", ElementKindRtmpSink, false},
        OutputCase{"Rtsp",
                   [] {
                     // The expected text holds tcp-timeout=5000000 although nothing here sets it,
                     // so this row also fixes that default. No muxer stands before this sink, so
                     // audio joins the sink element itself.
                     auto output = std::make_shared<cStreamingRtspCfg>();
                     output->setUrl("rtsp://127.0.0.1:8554/live");
                     output->setProtocols("udp");
                     return output;
                   },
                   "rtspclientsink location=rtsp://127.0.0.1:8554/live protocols=udp tcp-timeout=5000000 "
                   "name=streaming-out-element",
                   "streaming-out-element.", "rtsp", ElementKindRtspSink, false},
        OutputCase{"Srt",
                   [] {
                     // The stream id is cut out of the URI and passed as a property of its own,
                     // latency stays in the URI, and maxbw=-1 is appended because the URL names no
                     // maxbw. Both values are quoted for their special characters.
                     return withUrl(std::make_shared<cStreamingSrtCfg>(),
                                    "srt://host:10080?streamid=#!::r=live/x,m=publish&latency=200");
                   },
                   "mpegtsmux alignment=7 name=muxer ! srtsink uri=\"srt://host:10080?latency=200&maxbw=-1\" "
                   "streamid=\"#!::r=live/x,m=publish\" auto-reconnect=false name=streaming-out-element",
                   "muxer.", "srt", ElementKindSrtSink, false},
        OutputCase{"SrtBitrate",
                   [] {
                     // A plain stream id stays unquoted while the URI is still quoted for its "?".
                     // setBitrate fills max-bitrate and leaves the URI's maxbw at -1; the two are
                     // separate limits.
                     auto output = withUrl(std::make_shared<cStreamingSrtCfg>(), "srt://host:10080?streamid=live");
                     output->setBitrate(3000000);
                     return output;
                   },
                   "mpegtsmux alignment=7 name=muxer ! srtsink uri=\"srt://host:10080?maxbw=-1\" streamid=live "
                   "auto-reconnect=false max-bitrate=3000000 name=streaming-out-element",
                   "muxer.", "srt", ElementKindSrtSink, false},
        OutputCase{"Fake", [] { return std::make_shared<cStreamingFakeCfg>(); },
                   "identity name=streaming-out-element ! fakesink", "fakesink", "fake", ElementKindIdentity, false},
        OutputCase{"Play", [] { return std::make_shared<cStreamingPlayCfg>(); },
                   "autovideosink sync=false name=streaming-out-element", "autoaudiosink sync=false", "play",
                   ElementKindSinkWithoutMetric, false},
        OutputCase{"File", [] { return std::make_shared<cStreamingFileCfg>("/tmp/snap shot.jpg"); },
                   "filesink location=\"/tmp/snap shot.jpg\" name=streaming-out-element", "", "file",
                   ElementKindSinkWithoutMetric, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An output without a URL gives an empty sink text and logs why, instead of failing loudly. The
// capture is created first so that it sees the messages of the calls below.
TEST(StreamingOutput, MessagesForEmptyUrlsAndFileAudio) {
  qortest::LogCapture log;
  EXPECT_EQ(cStreamingRtmpCfg().getSinkElement(), "");
  EXPECT_EQ(cStreamingRtspCfg().getSinkElement(), "");
  EXPECT_EQ(cStreamingSrtCfg().getSinkElement(), "");
  // The returned join is dropped on purpose: the call is made for the message it logs.
  cStreamingFileCfg("/tmp/x.jpg").getAudioJoin();
  for (const char* message :
       {"RTMP URL is empty. You should provide a RTMP URL", "RTSP URL is empty. You should provide a RTSP",
        "SRT URL is empty. You should provide a SRT URL", "File streamer cannot process audio."}) {
    EXPECT_TRUE(log.contains(message)) << message;
  }
  // The subclass supplies a sink text, while isAppStreaming comes from cStreamingAppCfg. The table
  // above expects false from the same call for the other outputs.
  class AppOutput : public cStreamingAppCfg {
   public:
    std::string getSinkElement() override { return "appsink name=streaming-out-element"; }
  };
  EXPECT_TRUE(AppOutput().isAppStreaming());
}

// Covers how setUrl takes an SRT URL apart. A missing stream id or a wrong scheme refuses the
// whole URL and leaves the texts empty. A bad maxbw also returns false, yet the URI, the stream id
// and the URL are kept and the numeric bandwidth stays at -1.
TEST(SrtSetUrl, SplitsStreamIdAndMaxBandwidth) {
  struct Case {
    const char* url;
    bool ok;
    const char* uri;
    const char* streamId;
    // What getUrl returns: the URL as it was passed in, with the stream id still inside and no
    // maxbw added, unlike the uri field.
    const char* stored;
    int32_t maxBandwidth;
    const char* message;
  };
  // Just the beginning of the logged text; the example address that follows it in the log is not
  // compared.
  const char* const noStreamId =
      "Error: No streamid specified in SRT uri. Supported syntax for SRT uri is: "
      "srt://<hostname>:<port>?(<param1>&<param2>&...)streamid=#!::r=<streamid>,m=publish "
      "(Ex: srt://";
  // 3000000000 is a valid number but exceeds the int32_t maximum of 2147483647, so it is refused
  // like "abc". The upper-case SRT row shows that the scheme is matched without regard to case
  // while its spelling is kept.
  for (const Case& c : {
           Case{"srt://host:10080?streamid=#!::r=live/a,m=publish&latency=200", true,
                "srt://host:10080?latency=200&maxbw=-1", "#!::r=live/a,m=publish",
                "srt://host:10080?streamid=#!::r=live/a,m=publish&latency=200", -1, ""},
           Case{"srt://host:10080?streamid=x&maxbw=5000000", true, "srt://host:10080?maxbw=5000000", "x",
                "srt://host:10080?streamid=x&maxbw=5000000", 5000000, ""},
           Case{"srt://host:10080?streamid=x&maxbw=abc", false, "srt://host:10080?maxbw=abc", "x",
                "srt://host:10080?streamid=x&maxbw=abc", -1, "Invalid maxbw value in SRT URL. Expected int, got abc"},
           Case{"srt://host:10080?streamid=x&maxbw=3000000000", false, "srt://host:10080?maxbw=3000000000", "x",
                "srt://host:10080?streamid=x&maxbw=3000000000", -1,
                "Invalid maxbw value in SRT URL. Expected int, got 3000000000"},
           Case{"srt://host:10080", false, "", "", "", -1, noStreamId},
           Case{"SRT://host:1?streamid=x", true, "SRT://host:1?maxbw=-1", "x", "SRT://host:1?streamid=x", -1, ""},
           Case{"rtmp://host/live", false, "", "", "", -1, "Invalid protocol in URL: rtmp://host/live Expected srt."},
       }) {
    SCOPED_TRACE(c.url);
    qortest::LogCapture log;
    cStreamingSrtCfg srt;
    EXPECT_EQ(srt.setUrl(c.url), c.ok);
    EXPECT_EQ(srt.getUri(), c.uri);
    EXPECT_EQ(srt.getStreamId(), c.streamId);
    EXPECT_EQ(srt.getUrl(), c.stored);
    EXPECT_EQ(srt.getMaxBandwidth(), c.maxBandwidth);
    // An empty message means that nothing is looked up for the row; it does not assert that the
    // log stayed silent.
    if (*c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
  }
  // A refused stream id empties what an earlier good URL stored.
  cStreamingSrtCfg srt;
  // Asserted, because the refusal below proves nothing unless a good URL was stored first.
  ASSERT_TRUE(srt.setUrl("srt://h:1?streamid=a"));
  EXPECT_FALSE(srt.setUrl("srt://h:1?latency=5"));
  EXPECT_EQ(srt.getUrl(), "");
  EXPECT_EQ(srt.getSinkElement(), "");
}

// The test-pattern source, an encoding and an output, joined as the
// pipeline base joins them, and parsed by the framework.
class JoinedDescription : public ::testing::Test {
 protected:
  void SetUp() override { enctest::registerEngineElements(); }

  // Builds the launch text. The audio chain is appended after a space, not after " ! ", so the
  // parser starts a second chain, which ends in the output's audio join, for example "... !
  // muxer.". A null audio leaves the text with video alone.
  static std::string join(cEncodingVideoCfg& video, cStreamingCfg& output, cEncodingAudioCfg* audio = nullptr) {
    enctest::TestVideoSource source;
    // The queues must be switched off before the getDescription calls below, since the text is
    // built from these settings. Note that this changes the caller's video object.
    if (output.hasNoQueues()) {
      source.setQueueEnabled(false);
      video.setEncodingQueueEnabled(false);
    }
    std::string text = source.getDescription() + " ! " + video.getDescription() + " ! " + output.getDescription();
    if (audio) {
      enctest::TestAudioSource audioSource;
      text += " " + audioSource.getDescription() + " ! " + audio->getDescription() + " ! " + output.getAudioJoin();
    }
    return text;
  }
};

TEST_F(JoinedDescription, EveryVideoConfigurationParses) {
  qortest::ScopedHwEncoders encoders({"nvh264enc"});
  // Factories again, so that a configuration is created inside the loop below, after the encoder
  // it should find has been registered.
  std::vector<std::pair<const char*, std::function<std::shared_ptr<cEncodingVideoCfg>()>>> configurations = {
      {"h264 nvidia", [] { return std::make_shared<cEncodingVideoH264Cfg>(); }},
      {"h264 openh264",
       [] {
         auto cfg = std::make_shared<cEncodingVideoH264Cfg>();
         cfg->setPreferredEncoder(H264Encoder::OpenH264);
         cfg->setResolution(320, 240);
         return cfg;
       }},
      {"raw", [] { return std::make_shared<cEncodingVideoRawCfg>(); }},
      {"jpeg", [] { return std::make_shared<cEncodingVideoJpegCfg>(); }},
  };
  for (const char* h265 : {"nvd3d11h265enc", "mfh265enc", "qsvh265enc"}) {
    configurations.push_back({h265, [h265] {
                                qortest::registerHwEncoderStandIn(h265);
                                return std::make_shared<cEncodingVideoH265Cfg>();
                              }});
  }
  for (auto& [name, make] : configurations) {
    SCOPED_TRACE(name);
    auto video = make();
    cStreamingFakeCfg output;
    const std::string description = join(*video, output);
    EXPECT_EQ(enctest::parseError(description), "") << description;
    // For the H.265 rows the label is also the encoder's element name, so it must not be reworded.
    qortest::removeHwEncoderStandIn(name);
  }
}

// Parsing creates and links the elements but starts nothing, so no server has to listen at these
// URLs. The file output is not among the cases: its audio join is empty, and the text would end in
// a dangling " ! ".
TEST_F(JoinedDescription, EveryOutputParsesWithAudio) {
  auto rtmp = withUrl(std::make_shared<cStreamingRtmpCfg>(), "rtmp://127.0.0.1:1/live/stream");
  auto rtsp = withUrl(std::make_shared<cStreamingRtspCfg>(), "rtsp://127.0.0.1:1/live");
  auto srt = withUrl(std::make_shared<cStreamingSrtCfg>(), "srt://127.0.0.1:1?streamid=#!::r=live/x,m=publish");
  const std::vector<std::pair<std::shared_ptr<cStreamingCfg>, std::shared_ptr<cEncodingAudioCfg>>> cases = {
      {rtmp, std::make_shared<cEncodingAudioAacCfg>()},
      {rtsp, std::make_shared<cEncodingAudioOpusCfg>()},
      {srt, std::make_shared<cEncodingAudioAacCfg>()},
      {std::make_shared<cStreamingPlayCfg>(), std::make_shared<cEncodingAudioAutoCfg>()},
      {std::make_shared<cStreamingFakeCfg>(), std::make_shared<cEncodingAudioOpusCfg>()},
  };
  for (const auto& [output, audio] : cases) {
    SCOPED_TRACE(output->getProtocolName());
    cEncodingVideoH264Cfg video;
    const std::string description = join(video, *output, audio.get());
    EXPECT_EQ(enctest::parseError(description), "") << description;
  }
  // The stream id holds "!", yet reaches the sink byte for byte.
  cEncodingVideoH264Cfg video;
  // gst_parse_launch returns a floating reference, which has to be claimed with retain, while
  // gst_bin_get_by_name returns a full one, which is adopted. No error is collected, as the loop
  // above has already checked this kind of description.
  auto pipeline = gst::retain(gst_parse_launch(join(video, *srt).c_str(), nullptr));
  ASSERT_NE(pipeline, nullptr);
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "streaming-out-element"));
  gst::CharsRef streamId;
  gst::CharsRef uri;
  g_object_get(sink.get(), "streamid", streamId.out(), "uri", uri.out(), nullptr);
  EXPECT_STREQ(streamId.get(), "#!::r=live/x,m=publish");
  EXPECT_STREQ(uri.get(), "srt://127.0.0.1:1?maxbw=-1");
}

TEST_F(JoinedDescription, SnapshotWritesOneJpegAndEnds) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in place.
  char folder[] = "/tmp/qor-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // The space in the name makes the run depend on the quoting of the location.
  const std::string path = std::string(folder) + "/snap shot.jpg";
  cEncodingVideoJpegCfg video;
  cStreamingFileCfg output(path);
  const std::string description = join(video, output);
  // join() has turned the queues off because the file output reports hasNoQueues; this confirms
  // that both the source and the encoder obeyed.
  EXPECT_EQ(description.find("queue max-size-buffers=3"), std::string::npos) << description;

  qortest::LogCapture log;
  {
    qortest::TestLaunchPipeline pipeline(description);
    ASSERT_TRUE(pipeline.buildPipeline());
    ASSERT_EQ(pipeline.startPipeline(true), 0);
    // Nothing in the test asks the pipeline to end: the end of stream has to come by itself after
    // the picture, within 60 seconds.
    EXPECT_TRUE(log.waitFor("End-Of-Stream reached", std::chrono::seconds(60)));
    pipeline.stopPipeline();
    EXPECT_EQ(pipeline.errorCode.load(), 0);
  }
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Guards the arithmetic below: with fewer than two bytes, size() - 2 would wrap around and
  // substr would throw.
  ASSERT_GE(bytes.size(), 4u);
  // Exactly one whole picture: one start marker, and the end marker last.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\xFF\xD8\xFF"));
  // The search starts at 1 to step over the marker at offset 0; a hit further on would mean a
  // second picture in the file.
  EXPECT_EQ(bytes.find("\xFF\xD8\xFF", 1), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\xFF\xD9"));
  std::remove(path.c_str());
  rmdir(folder);
}

// One picture of the test pattern through the file output, started and
// ended as a pipeline does it; whether the picture reached its place.
bool snapshotThrough(cStreamingFileCfg& output) {
  // num-buffers=1 makes the source send one frame and then end the stream, so the run finishes
  // without being stopped.
  const std::string description = "videotestsrc num-buffers=1 ! jpegenc ! " + output.getDescription();
  gst::ErrorRef error;
  auto pipeline = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  // gst_parse_launch can return a pipeline and set an error at once, so both are checked.
  if (!pipeline || error) return false;
  // Must come before the state change, since filesink has opened its location by the time it
  // plays.
  output.beginOutput(pipeline.get());
  bool ended = false;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    auto bus = gst::adopt(gst_element_get_bus(pipeline.get()));
    // A timeout yields null, which counts as not ended, the same as an error message.
    auto message = gst::adopt(gst_bus_timed_pop_filtered(
        bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    ended = message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
  }
  // Also done after a failed start, because elements must be back in NULL before they are
  // released. It closes the file before endOutput runs.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  // endOutput stands on the left so that && cannot skip it: the output is told of a failed run
  // too.
  return output.endOutput(ended) && ended;
}

// Uses lstat, so a symbolic link to a good JPEG does not count; the path itself must be a regular
// file. The size test comes before the comparison of the last two bytes and keeps its offset in
// range.
bool holdsJpeg(const std::string& path) {
  struct stat info {};
  const std::string bytes = qortest::readFile(path);
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && bytes.size() >= 4 &&
         bytes.compare(0, 3, "\xFF\xD8\xFF") == 0 && bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") == 0;
}

// Links that the snapshot path leads through, in a sticky folder that anyone
// may write ("shared") beside a folder only the engine's user may enter: a
// link is followed where the system follows a protected one, one that leads
// to nothing yet too (the picture is made where it leads, into a folder that
// is there), and one that is not followed fails the output with everything
// left as it was.
TEST(SnapshotOutput, LinksOnTheWayAreFollowedOnlyWhereTheSystemWould) {
  if (geteuid() != 0) GTEST_SKIP() << "links of other users are made as root";
  // Neither the user of this process nor the owner of the folders. In a sticky folder that anyone
  // may write, Linux with protected links follows a link just when its owner is one of those two.
  constexpr uid_t kNobody = 65534;
  struct Link {
    const char* at;      // under the case's folder
    const char* target;  // as written in the link
    uid_t owner;
  };
  // Targets are relative to the folder that holds the link. In the chain case mine/shot.jpg leads
  // to shared/pictures/victim.jpg, and shared/pictures leads to private, so the picture replaces
  // private/victim.jpg. In the "up" case the link resolves to the case's own folder, from which
  // the path would descend into private again.
  const struct {
    const char* name;
    std::vector<Link> links;
    const char* path;     // under the case's folder
    const char* picture;  // where the picture lands; nullptr: nowhere
  } cases[] = {
      {"another user's link that leads to nothing",
       {{"shared/shot.jpg", "../private/new.jpg", kNobody}},
       "shared/shot.jpg",
       nullptr},
      {"another user's link to a folder, then up and down again",
       {{"shared/up", "../private/..", kNobody}},
       "shared/up/private/victim.jpg",
       nullptr},
      {"own link that leads to nothing yet",
       {{"shared/shot.jpg", "../private/new.jpg", 0}},
       "shared/shot.jpg",
       "private/new.jpg"},
      {"own link into a folder that is missing",
       {{"shared/shot.jpg", "../private/gone/new.jpg", 0}},
       "shared/shot.jpg",
       nullptr},
      {"own relative link up and into the private folder",
       {{"shared/shot.jpg", "../private/victim.jpg", 0}},
       "shared/shot.jpg",
       "private/victim.jpg"},
      {"own chain of links through a folder link",
       {{"shared/pictures", "../private", 0}, {"mine/shot.jpg", "../shared/pictures/victim.jpg", 0}},
       "mine/shot.jpg",
       "private/victim.jpg"},
      {"another user's link in a folder that is not sticky",
       {{"open/shot.jpg", "../private/victim.jpg", kNobody}},
       "open/shot.jpg",
       "private/victim.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qortest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);
    dir.write("private/victim.jpg", "private data");
    for (const char* folder : {"shared", "mine", "open"}) ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    for (const Link& link : c.links) {
      ASSERT_EQ(symlink(link.target, dir.file(link.at).c_str()), 0);
      // lchown changes the link itself; chown would follow it and alter the target, or fail where
      // the target does not exist.
      ASSERT_EQ(lchown(dir.file(link.at).c_str(), link.owner, link.owner), 0);
    }
    // Set with chmod because the mode given to mkdir is reduced by the umask. The sticky bit here,
    // and its absence on "open" below, is what separates the refused cases from the followed one.
    ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);

    cStreamingFileCfg output(dir.file(c.path));
    EXPECT_EQ(snapshotThrough(output), c.picture != nullptr);
    if (c.picture) {
      EXPECT_TRUE(holdsJpeg(dir.file(c.picture))) << c.picture;
    }
    // The old content must survive unless the case is meant to overwrite it. The std::string makes
    // this a comparison of text, not of pointers.
    if (!c.picture || std::string(c.picture) != "private/victim.jpg") {
      EXPECT_TRUE(qortest::readFile(dir.file("private/victim.jpg")) == "private data") << "written through a link";
    }
    struct stat info {};
    if (!c.picture || std::string(c.picture) != "private/new.jpg") {
      EXPECT_NE(lstat(dir.file("private/new.jpg").c_str(), &info), 0) << "made through a link";
    }
    EXPECT_NE(lstat(dir.file("private/gone").c_str(), &info), 0) << "a folder was made";
    // A followed link must still be a link afterwards: the picture goes to its target and does not
    // replace the link.
    for (const Link& link : c.links)
      EXPECT_TRUE(lstat(dir.file(link.at).c_str(), &info) == 0 && S_ISLNK(info.st_mode)) << link.at;
  }
}

}  // namespace
