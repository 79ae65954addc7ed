// Streaming metrics: their arithmetic on counters the test writes, and the
// real outputs streaming a test pattern to the real servers.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "MetricTestElements.h"
#include "metrics/cMetric.h"
#include "qortest/LogCapture.h"
#include "qortest/Process.h"
#include "qortest/StreamServers.h"
#include "qortest/TestLaunchPipeline.h"
#include "qortest/Wait.h"

using namespace korr::qor;
using namespace qortest;
using namespace std::chrono_literals;

namespace {

// A stand-in output whose "stats" the test writes.
gst::ElementRef statsSink() {
  registerMetricTestElements();
  return korr::qor::gst::retain(gst_element_factory_make("qorteststatssink", "streaming-out-element"));
}

// Takes the structure: the property keeps a copy.
void setStats(GstElement* sink, GstStructure* stats) { g_object_set(sink, "stats", gst::adopt(stats).get(), nullptr); }

// The SRT sink's statistics with the field types of GStreamer 1.22, where the
// send duration is unsigned.
GstStructure* srtStats(guint64 totalBytes, gint64 packets, GType durationType) {
  GstStructure* s =
      gst_structure_new("application/x-srt-statistics", "bytes-sent-total", G_TYPE_UINT64, totalBytes, "packets-sent",
                        G_TYPE_INT64, packets, "packets-sent-lost", G_TYPE_INT, 2, "packets-retransmitted", G_TYPE_INT,
                        3, "packet-ack-received", G_TYPE_INT, 40, "packet-nack-received", G_TYPE_INT, 1, nullptr);
  GValue duration = G_VALUE_INIT;
  g_value_init(&duration, durationType);
  if (durationType == G_TYPE_UINT64) g_value_set_uint64(&duration, 987654);
  else g_value_set_int64(&duration, 987654);
  gst_structure_take_value(s, "send-duration-us", &duration);
  gst_structure_set(s, "bytes-sent", G_TYPE_UINT64, totalBytes, "bytes-retransmitted", G_TYPE_UINT64,
                    G_GUINT64_CONSTANT(4000), "bytes-sent-dropped", G_TYPE_UINT64, G_GUINT64_CONSTANT(0),
                    "packets-sent-dropped", G_TYPE_INT, 5, "send-rate-mbps", G_TYPE_DOUBLE, 1.5,
                    "negotiated-latency-ms", G_TYPE_INT, 120, "bandwidth-mbps", G_TYPE_DOUBLE, 850.25, "rtt-ms",
                    G_TYPE_DOUBLE, 0.125, nullptr);
  return s;
}

const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
    "openh264enc gop-size=30 ! h264parse config-interval=-1 ! ";

// Measures a running output every 400 ms, keeping each reading, until it has
// flowed over a few readings: a bitrate above 0 once, and a total that grew
// from the first reading. A loaded machine may take long to connect and to
// encode the first frames, so the time is a ceiling, not a window.
struct Reading {
  bool ok;
  uint64_t total;
  int64_t kbps;
};
bool flowed(const std::vector<Reading>& readings) {
  return readings.size() >= 4 &&
         std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return r.ok && r.kbps > 0; }) &&
         readings.back().total > readings.front().total;
}
std::vector<Reading> measureUntilFlowing(TestLaunchPipeline& pipeline, cMetricStreamingBase& metric,
                                         std::chrono::milliseconds ceiling = 60000ms) {
  std::vector<Reading> readings;
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (std::chrono::steady_clock::now() < end && pipeline.isRunning() && !flowed(readings)) {
    std::this_thread::sleep_for(400ms);
    bool ok = metric.update();
    readings.push_back({ok, metric.getTotalBytes(), metric.getBitrateKbps()});
  }
  return readings;
}

// Bitrate above 0 at some point and totals that only grow, ending above 0.
void expectFlowing(const std::vector<Reading>& readings) {
  ASSERT_FALSE(readings.empty());
  EXPECT_TRUE(std::any_of(readings.begin(), readings.end(), [](const Reading& r) { return r.ok && r.kbps > 0; }));
  for (size_t i = 1; i < readings.size(); ++i) EXPECT_GE(readings[i].total, readings[i - 1].total);
  EXPECT_GT(readings.back().total, readings.front().total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic

// Kilobits since the previous reading, kilo being 1000, truncated.
TEST(StreamingMetricArithmetic, RtmpBitrateFromTheByteTotal) {
  auto sink = statsSink();
  cMetricStreamingRtmp rtmp;
  rtmp.setElement(sink.get());
  EXPECT_EQ(rtmp.getBitrateKbps(), -1);
  EXPECT_FALSE(rtmp.update());  // no structure yet
  EXPECT_EQ(rtmp.getBitrateKbps(), -1);

  struct Step {
    guint64 total;
    int64_t kbps;
  };
  for (Step step : {Step{125000, 1000}, Step{125000, 0}, Step{250000, 1000}, Step{251000, 8}, Step{251124, 0}}) {
    setStats(sink.get(),
             gst_structure_new("stats", "in-chunk-size", G_TYPE_UINT, 128u, "out-bytes-total", G_TYPE_UINT64,
                               step.total, "in-bytes-total", G_TYPE_UINT64, G_GUINT64_CONSTANT(0), nullptr));
    ASSERT_TRUE(rtmp.update());
    EXPECT_EQ(rtmp.getBitrateKbps(), step.kbps) << step.total;
    EXPECT_EQ(rtmp.getTotalBytes(), step.total);
  }
}

class SrtStatsTypes : public ::testing::TestWithParam<GType> {};

// Every field is read whatever the signedness of the send duration, and the
// packet deltas are those between two readings.
TEST_P(SrtStatsTypes, EveryFieldReadAndDeltasBetweenReadings) {
  auto sink = statsSink();
  cMetricStreamingSrt srt;
  srt.setElement(sink.get());
  setStats(sink.get(), srtStats(125000, 100, GetParam()));
  ASSERT_TRUE(srt.update());
  EXPECT_EQ(srt.getBitrateKbps(), 1000);
  EXPECT_EQ(srt.getTotalBytes(), 125000u);
  EXPECT_EQ(srt.packetsSent, 100);
  EXPECT_EQ(srt.packetsSentDelta, 100);
  EXPECT_EQ(srt.packetsSentLost, 2);
  EXPECT_EQ(srt.packetsRetransmitted, 3);
  EXPECT_EQ(srt.packetAckReceived, 40);
  EXPECT_EQ(srt.packetNackReceived, 1);
  EXPECT_EQ(srt.sendDurationUs, 987654);
  EXPECT_EQ(srt.bytesSent, 125000u);
  EXPECT_EQ(srt.bytesRetransmitted, 4000u);
  EXPECT_EQ(srt.packetsSentDropped, 5);
  EXPECT_DOUBLE_EQ(srt.sendRateMbps, 1.5);
  EXPECT_EQ(srt.negotiatedLatencyMs, 120);
  EXPECT_DOUBLE_EQ(srt.bandwidthMbps, 850.25);
  EXPECT_DOUBLE_EQ(srt.rttMs, 0.125);

  setStats(sink.get(), srtStats(125000, 160, GetParam()));
  ASSERT_TRUE(srt.update());
  EXPECT_EQ(srt.getBitrateKbps(), 0);
  EXPECT_EQ(srt.packetsSentDelta, 60);
  EXPECT_EQ(srt.packetsSentLostDelta, 0);
}

INSTANTIATE_TEST_SUITE_P(SendDuration, SrtStatsTypes, ::testing::Values(G_TYPE_UINT64, G_TYPE_INT64),
                         [](const auto& info) {
                           return std::string(info.param == G_TYPE_UINT64 ? "Unsigned" : "Signed");
                         });

// A field that is missing or of an unexpected kind leaves only its own
// member as it was.
TEST(StreamingMetricArithmetic, SrtFieldMissingOrMistypedHidesNoOther) {
  auto sink = statsSink();
  cMetricStreamingSrt srt;
  srt.setElement(sink.get());
  GstStructure* stats = srtStats(1000, 10, G_TYPE_UINT64);
  gst_structure_remove_field(stats, "packets-sent-lost");
  gst_structure_set(stats, "packets-retransmitted", G_TYPE_STRING, "three", nullptr);
  setStats(sink.get(), stats);
  ASSERT_TRUE(srt.update());
  EXPECT_EQ(srt.packetsSentLost, 0);
  EXPECT_EQ(srt.packetsRetransmitted, 0);
  EXPECT_EQ(srt.packetAckReceived, 40);
  EXPECT_EQ(srt.negotiatedLatencyMs, 120);
  EXPECT_DOUBLE_EQ(srt.rttMs, 0.125);
}

TEST(StreamingMetricArithmetic, RtspWithoutSessionRefusesAndKeepsNoBitrate) {
  LogCapture log;
  auto pipeline = std::make_unique<TestLaunchPipeline>(
      "videotestsrc ! openh264enc ! rtspclientsink name=streaming-out-element location=rtsp://127.0.0.1:9/none");
  ASSERT_TRUE(pipeline->buildPipeline());
  cMetricStreamingRtsp rtsp;
  rtsp.setElement(elementOf(*pipeline, "streaming-out-element").get());
  EXPECT_FALSE(rtsp.update());
  EXPECT_EQ(rtsp.getBitrateKbps(), -1);
  EXPECT_EQ(rtsp.getTotalBytes(), 0u);
  EXPECT_TRUE(log.contains("No rtp session available. Cannot update rtsp streaming metrics."));
}

// An RTP session sending into a bin that has no transport sockets yet,
// playing, with the metric reading the whole bin once it has counted.
struct SessionInABin {
  std::unique_ptr<TestLaunchPipeline> pipeline = std::make_unique<TestLaunchPipeline>(
      "audiotestsrc is-live=true ! audioconvert ! rtpL16pay ! rtpbin.send_rtp_sink_0 "
      "rtpbin name=rtpbin rtpbin.send_rtp_src_0 ! fakesink");
  gst::ElementRef whole;
  cMetricStreamingRtsp rtsp;

  bool startAndCount() {
    if (!pipeline->buildPipeline() || pipeline->startPipeline(true) != 0) return false;
    whole = pipeline->getElementRef();
    rtsp.setElement(whole.get());
    return waitUntil([&] { return rtsp.update() && rtsp.getTotalBytes() > 0; }, 30000ms, 50ms);
  }
  ~SessionInABin() { pipeline->stopPipeline(); }
};

// The RTP sessions are found however deep in the bin they sit.
TEST(StreamingMetricArithmetic, RtspCountsTheSessionsInsideTheBin) {
  SessionInABin session;
  ASSERT_TRUE(session.startAndCount());
  const uint64_t first = session.rtsp.getTotalBytes();
  EXPECT_GE(session.rtsp.getBitrateKbps(), 0);
  EXPECT_TRUE(waitUntil([&] { return session.rtsp.update() && session.rtsp.getTotalBytes() > first; }, 30000ms, 50ms));
}

// The session counts before the sink has set up its UDP transport; the
// sockets that come then have served nothing yet, and at first less than
// the session had counted. The total goes on from the session's count
// rather than falling back, and the rate is what the sockets sent.
TEST(StreamingMetricArithmetic, RtspTotalGoesOnWhenTheSocketsTakeOver) {
  SessionInABin session;
  ASSERT_TRUE(session.startAndCount());
  const uint64_t counted = session.rtsp.getTotalBytes();
  HeldLoopbackPort receiver(true, HeldLoopbackPort::Answer::Silent);
  // Fewer bytes than the session counted before: 4096 of audio at the least.
  constexpr uint64_t kSent = 3 * 1000;
  GstElement* sockets = gst_parse_bin_from_description(
      ("fakesrc num-buffers=3 sizetype=fixed sizemax=1000 ! udpsink sync=false host=127.0.0.1 port=" +
       std::to_string(receiver.port()))
          .c_str(),
      FALSE, nullptr);
  ASSERT_NE(sockets, nullptr);
  ASSERT_TRUE(gst_bin_add(GST_BIN(session.whole.get()), sockets));
  ASSERT_TRUE(session.rtsp.update());
  EXPECT_GE(session.rtsp.getTotalBytes(), counted);
  EXPECT_GE(session.rtsp.getBitrateKbps(), 0);
  ASSERT_TRUE(gst_element_sync_state_with_parent(sockets));
  EXPECT_TRUE(waitUntil([&] { return session.rtsp.update() && session.rtsp.getTotalBytes() >= counted + kSent; },
                        30000ms, 50ms));
  EXPECT_GT(session.rtsp.getBitrateKbps(), 0);
}

// ---------------------------------------------------------------------------
// Real servers

TEST(StreamingMetricLive, RtmpToTheServer) {
  RtmpServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  TestLaunchPipeline pipeline(kH264 + "flvmux streamable=true name=muxer ! rtmp2sink location=" + server.url("metric") +
                              " name=streaming-out-element");
  ASSERT_TRUE(pipeline.buildPipeline());
  ASSERT_EQ(pipeline.startPipeline(true), 0) << server.log();
  cMetricStreamingRtmp rtmp;
  rtmp.setElement(elementOf(pipeline, "streaming-out-element").get());
  expectFlowing(measureUntilFlowing(pipeline, rtmp));
  EXPECT_TRUE(pipeline.isRunning());
  pipeline.stopPipeline();
}

TEST(StreamingMetricLive, SrtToTheListener) {
  SrtListener listener;
  ASSERT_TRUE(listener.ok()) << listener.log();
  TestLaunchPipeline pipeline(kH264 + "mpegtsmux alignment=7 name=muxer ! srtsink uri=" + listener.url() +
                              " name=streaming-out-element");
  ASSERT_TRUE(pipeline.buildPipeline());
  ASSERT_EQ(pipeline.startPipeline(true), 0) << listener.log();
  cMetricStreamingSrt srt;
  srt.setElement(elementOf(pipeline, "streaming-out-element").get());
  expectFlowing(measureUntilFlowing(pipeline, srt));
  // The fields after the send duration are read too.
  EXPECT_GT(srt.packetsSent, 0);
  EXPECT_GT(srt.bytesSent, 0u);
  EXPECT_GT(srt.sendDurationUs, 0);
  EXPECT_NE(srt.negotiatedLatencyMs, 0);
  EXPECT_NE(srt.rttMs, 0.0);
  EXPECT_TRUE(pipeline.isRunning());
  pipeline.stopPipeline();
}

TEST(StreamingMetricLive, RtspToTheRecordServer) {
  RtspRecordServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  TestLaunchPipeline pipeline(kH264 + "rtspclientsink location=" + server.url() + " name=streaming-out-element");
  ASSERT_TRUE(pipeline.buildPipeline());
  cMetricStreamingRtsp rtsp;
  rtsp.setElement(elementOf(pipeline, "streaming-out-element").get());
  EXPECT_FALSE(rtsp.update());  // no session before it plays
  EXPECT_EQ(rtsp.getBitrateKbps(), -1);
  ASSERT_EQ(pipeline.startPipeline(true), 0) << server.log();
  expectFlowing(measureUntilFlowing(pipeline, rtsp));
  EXPECT_TRUE(pipeline.isRunning());
  pipeline.stopPipeline();
}
