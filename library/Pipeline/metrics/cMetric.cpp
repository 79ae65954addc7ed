#include "metrics/cMetric.h"

#include <gst/video/video.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/ElementFactory.h"
#include "core/QorLog.h"

namespace korr::qor {

namespace {

// Elements declare their counters with whatever integer type suits them, and
// that type changes between framework versions (an SRT duration went from
// signed to unsigned). Reading through a fixed C type either stops a typed
// chain at the first mismatch or writes the wrong number of bytes, so every
// reading goes through the value's own type and is then converted.
struct Number {
  enum class Kind { Signed, Unsigned, Floating };
  Kind kind = Kind::Signed;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0.0;
};

bool toNumber(const GValue* value, Number& n) {
  using K = Number::Kind;
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_CHAR: n = {K::Signed, g_value_get_schar(value)}; return true;
    case G_TYPE_INT: n = {K::Signed, g_value_get_int(value)}; return true;
    case G_TYPE_LONG: n = {K::Signed, g_value_get_long(value)}; return true;
    case G_TYPE_INT64: n = {K::Signed, g_value_get_int64(value)}; return true;
    case G_TYPE_UCHAR: n = {K::Unsigned, 0, g_value_get_uchar(value)}; return true;
    case G_TYPE_UINT: n = {K::Unsigned, 0, g_value_get_uint(value)}; return true;
    case G_TYPE_ULONG: n = {K::Unsigned, 0, g_value_get_ulong(value)}; return true;
    case G_TYPE_UINT64: n = {K::Unsigned, 0, g_value_get_uint64(value)}; return true;
    case G_TYPE_FLOAT: n = {K::Floating, 0, 0, g_value_get_float(value)}; return true;
    case G_TYPE_DOUBLE: n = {K::Floating, 0, 0, g_value_get_double(value)}; return true;
    default: return false;
  }
}

// A counter that does not fit its member reads as the nearest value it can
// hold rather than a wrapped one.
template <typename T, typename S>
T saturate(S value) {
  if (std::cmp_less(value, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(value, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// Integers never come from a floating value: that would be a different
// quantity under the same name.
template <typename T>
bool assign(const Number& n, T& out) {
  using K = Number::Kind;
  if constexpr (std::is_floating_point_v<T>) {
    out = n.kind == K::Signed ? static_cast<T>(n.s) : n.kind == K::Unsigned ? static_cast<T>(n.u) : static_cast<T>(n.d);
    return true;
  } else {
    if (n.kind == K::Floating) return false;
    out = n.kind == K::Signed ? saturate<T>(n.s) : saturate<T>(n.u);
    return true;
  }
}

// The property is looked up first: asking an element for one it lacks (an
// "fps" on a plain test source) is a framework warning, not a failed read.
GParamSpec* readableProperty(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  return spec && (spec->flags & G_PARAM_READABLE) ? spec : nullptr;
}

// Leaves out as it was when the element has no such numeric property.
template <typename T>
bool readProperty(GstElement* element, const char* property, T& out) {
  GParamSpec* spec = readableProperty(element, property);
  if (!spec) return false;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  Number n;
  bool ok = toNumber(&value, n) && assign(n, out);
  g_value_unset(&value);
  return ok;
}

// Leaves out as it was when the structure has no such numeric field.
template <typename T>
bool readField(const GstStructure* structure, const char* field, T& out) {
  const GValue* value = gst_structure_get_value(structure, field);
  Number n;
  return value && toNumber(value, n) && assign(n, out);
}

// The element's own copy of its "stats"; none when it offers no such
// structure.
gst::StructureRef readStats(GstElement* element) {
  GParamSpec* spec = readableProperty(element, "stats");
  if (!spec || !g_type_is_a(spec->value_type, GST_TYPE_STRUCTURE)) return nullptr;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), "stats", &value);
  auto stats = gst::adopt(static_cast<GstStructure*>(g_value_dup_boxed(&value)));
  g_value_unset(&value);
  return stats;
}

gst::CapsRef currentCaps(GstPad* pad) { return gst::adopt(pad ? gst_pad_get_current_caps(pad) : nullptr); }

// Kilobits sent between two byte totals; an unchanged total is exactly 0.
int64_t kilobitsBetween(uint64_t previous, uint64_t current) {
  if (current == previous) return 0;
  return static_cast<int64_t>((static_cast<double>(current) - static_cast<double>(previous)) * 8.0 / 1000.0);
}

}  // namespace

// ---------------------------------------------------------------------------

cMetric::cMetric() : lastUpdate(steadyClockNow()), startTime(lastUpdate), updateTime(lastUpdate) {}

cMetric::~cMetric() = default;

bool cMetric::update() { return updateAt(steadyClockNow()); }

bool cMetric::updateAt(SteadyTimePoint now) {
  updateTime = now;
  secondsSinceLastUpdate = std::chrono::duration<double>(updateTime - lastUpdate).count();
  secondsSinceStart = std::chrono::duration<double>(updateTime - startTime).count();
  if (!element) {
    QOR_LOG() << "Impossible to update the metric " << name << ". The metric not initialized!";
    return false;
  }
  if (!measure()) return false;
  lastUpdate = updateTime;
  return true;
}

bool cMetric::setElement(GstElement* value) {
  element = gst::retain(value);
  if (value) {
    if (auto elementName = gst::adopt(gst_element_get_name(value))) name = elementName.get();
  }
  return true;
}

bool cMetric::setName(std::string value) {
  name = std::move(value);
  return true;
}

// ---------------------------------------------------------------------------

bool cMetricQueue::measure() {
  GstElement* queue = getElement();
  readProperty(queue, "current-level-buffers", currentLevelBuffers);
  readProperty(queue, "max-size-buffers", maxSizeBuffers);
  uint64_t levelTimeNs = 0;
  if (readProperty(queue, "current-level-time", levelTimeNs) && levelTimeNs != 0)
    currentLevelTimeMs = levelTimeNs / 1000000;
  uint64_t maxTimeNs = 0;
  if (readProperty(queue, "max-size-time", maxTimeNs) && maxTimeNs != 0)
    maxSizeTimeMs = saturate<uint32_t>(maxTimeNs / 1000000);

  // The size of what leaves the queue is what the next element agreed to.
  auto src = gst::adopt(gst_element_get_static_pad(queue, "src"));
  auto peer = gst::adopt(src ? gst_pad_get_peer(src.get()) : nullptr);
  gst::CapsRef caps = currentCaps(peer.get());
  if (caps && gst_caps_get_size(caps.get()) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    readField(s, "width", outputWidth);
    readField(s, "height", outputHeight);
  }
  return true;
}

bool cMetricQueue::isFull() const {
  const uint32_t max = getMaxSizeBuffers();
  return isBound() && max > 0 && currentLevelBuffers >= max;
}

// ---------------------------------------------------------------------------

bool cMetricIdentity::measure() {
  gst::StructureRef stats = readStats(getElement());
  if (!stats) return false;
  uint64_t buffers = 0;
  uint64_t bytes = 0;
  if (!readField(stats.get(), "num-buffers", buffers) || !readField(stats.get(), "num-bytes", bytes)) return false;
  if (buffers == 0) {
    numBytes = bytes;
    numBuffers = 0;
    return true;
  }
  bufferRate = 0.0;
  byteRate = 0.0;
  const double seconds = getSecondsSinceLastUpdate();
  if (seconds > 0.0) {
    bufferRate = static_cast<int32_t>(buffers - numBuffers) / seconds;
    byteRate = static_cast<int32_t>(bytes - numBytes) / seconds;
  }
  const double sinceStart = getSecondsSinceStart();
  if (sinceStart > 0.0) {
    averageBufferRate = static_cast<double>(buffers) / sinceStart;
    averageByteRate = static_cast<double>(bytes) / sinceStart;
  }
  numBuffers = buffers;
  numBytes = bytes;
  return true;
}

// ---------------------------------------------------------------------------

bool cMetricVideoRate::measure() {
  GstElement* rate = getElement();
  uint64_t newIn = in, newOut = out;
  readProperty(rate, "in", newIn);
  readProperty(rate, "out", newOut);
  // The first reading has nothing to take a difference from.
  if (in != 0) {
    inRate = 0.0;
    outRate = 0.0;
    const double seconds = getSecondsSinceLastUpdate();
    if (seconds > 0.0) {
      inRate = static_cast<int32_t>(newIn - in) / seconds;
      outRate = static_cast<int32_t>(newOut - out) / seconds;
    }
  }
  in = newIn;
  out = newOut;
  readProperty(rate, "drop", drop);
  readProperty(rate, "duplicate", duplicate);
  return true;
}

bool cMetricAudioRate::measure() {
  GstElement* rate = getElement();
  readProperty(rate, "in", in);
  readProperty(rate, "out", out);
  readProperty(rate, "drop", drop);
  return true;
}

// ---------------------------------------------------------------------------

void cMetricVideoSrc::measureCaps() {
  auto src = gst::adopt(gst_element_get_static_pad(getElement(), "src"));
  gst::CapsRef caps = currentCaps(src.get());
  GstVideoInfo info;
  if (caps && gst_video_info_from_caps(&info, caps.get())) {
    width = saturate<uint64_t>(GST_VIDEO_INFO_WIDTH(&info));
    height = saturate<uint64_t>(GST_VIDEO_INFO_HEIGHT(&info));
    fpsNumerator = saturate<uint64_t>(GST_VIDEO_INFO_FPS_N(&info));
    fpsDenominator = saturate<uint64_t>(GST_VIDEO_INFO_FPS_D(&info));
  }
  if (fpsNumerator != 0 && fpsDenominator != 0)
    framerate = static_cast<float>(fpsNumerator) / static_cast<float>(fpsDenominator);
}

bool cMetricVideoSrc::measure() {
  measureCaps();
  return true;
}

bool cMetricVideoDeviceSrc::measure() {
  double fps = 0.0;
  if (readProperty(getElement(), "fps", fps) && fps > 0.0) framerate = static_cast<float>(fps);
  measureCaps();
  return true;
}

bool cMetricAppSrc::measure() {
  GstElement* src = getElement();
  readProperty(src, "current-level-buffers", currentLevelBuffers);
  readProperty(src, "current-level-bytes", currentLevelBytes);
  return true;
}

// ---------------------------------------------------------------------------

void cMetricStreamingBase::recordTotal(uint64_t total) {
  bitrateKbps = kilobitsBetween(totalBytes, total);
  totalBytes = total;
}

bool cMetricStreamingRtmp::measure() {
  gst::StructureRef stats = readStats(getElement());
  if (!stats) return false;
  uint64_t total = 0;
  if (!readField(stats.get(), "out-bytes-total", total)) return false;
  recordTotal(total);
  return true;
}

namespace {

// Adds what one RTP session has sent, over all its sources.
void addSessionCounters(GstElement* session, uint64_t& octets, uint64_t& bitrate, uint64_t& sources) {
  gst::StructureRef stats = readStats(session);
  if (!stats) return;
  const GValue* list = gst_structure_get_value(stats.get(), "source-stats");
  if (!list) return;
  auto addSource = [&](const GValue* item) {
    if (!GST_VALUE_HOLDS_STRUCTURE(item)) return;
    const GstStructure* source = gst_value_get_structure(item);
    uint64_t value = 0;
    if (readField(source, "octets-sent", value)) octets += value;
    value = 0;
    if (readField(source, "bitrate", value)) bitrate += value;
    ++sources;
  };
  if (GST_VALUE_HOLDS_ARRAY(list)) {
    for (guint i = 0; i < gst_value_array_get_size(list); ++i) addSource(gst_value_array_get_value(list, i));
    return;
  }
  // The session still hands out the older, deprecated array type.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(list, g_value_array_get_type())) {
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    for (guint i = 0; array && i < array->n_values; ++i) addSource(g_value_array_get_nth(array, i));
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool madeBy(GstElement* element, const char* factoryName) { return factoryNameOf(element) == factoryName; }

bool isRtpSession(GstElement* element) { return madeBy(element, "rtpsession"); }

// The sockets of a UDP transport: what they served has left the process.
bool isUdpTransport(GstElement* element) { return madeBy(element, "multiudpsink") || madeBy(element, "udpsink"); }

uint64_t bytesServed(GstElement* sink) {
  guint64 served = 0;
  g_object_get(sink, "bytes-served", &served, nullptr);
  return served;
}

}  // namespace

bool cMetricStreamingRtsp::measure() {
  uint64_t octets = 0, bitrate = 0, sources = 0, served = 0, udpSockets = 0;
  GstElement* sink = getElement();
  if (GST_IS_BIN(sink)) {
    auto it = gst::adopt(gst_bin_iterate_recurse(GST_BIN(sink)));
    GValue item = G_VALUE_INIT;
    for (bool done = false; !done;) {
      switch (gst_iterator_next(it.get(), &item)) {
        case GST_ITERATOR_OK: {
          auto* child = GST_ELEMENT(g_value_get_object(&item));
          if (isRtpSession(child)) addSessionCounters(child, octets, bitrate, sources);
          if (isUdpTransport(child)) {
            served += bytesServed(child);
            ++udpSockets;
          }
          g_value_reset(&item);
          break;
        }
        case GST_ITERATOR_RESYNC:
          // The bin changed under the walk; count it afresh.
          octets = bitrate = sources = served = udpSockets = 0;
          gst_iterator_resync(it.get());
          break;
        default: done = true; break;
      }
    }
    g_value_unset(&item);
  }
  if (sources == 0) {
    QOR_LOG() << "No rtp session available. Cannot update rtsp streaming metrics.";
    return false;
  }
  // The session counts what was packetised, which a server that never
  // takes the media (a transport answered for another mode) does not get.
  // Over UDP the sockets' own counters say what left the process; over TCP
  // the sink hands its packets to its connection past any counter, and the
  // session's are all there is. Until the transport is set up there are no
  // sockets to tell the two apart, so the session's count may come first;
  // the sockets', starting at 0, then go on from it, so that the total does
  // not fall back and the rate is what the sockets sent.
  if (udpSockets > 0) {
    if (!countedBeforeSockets) countedBeforeSockets = totalBytes;
    recordTotal(*countedBeforeSockets + served);
    return true;
  }
  totalBytes = std::max(octets, totalBytes);
  bitrateKbps = saturate<int64_t>(bitrate / 1000);
  return true;
}

// ---------------------------------------------------------------------------

bool cMetricStreamingSrt::measure() {
  gst::StructureRef stats = readStats(getElement());
  if (!stats) return false;
  const GstStructure* s = stats.get();
  // Without the total it is some other element's structure.
  uint64_t total = 0;
  if (!readField(s, "bytes-sent-total", total)) return false;
  recordTotal(total);

  const int64_t sentBefore = packetsSent;
  const int32_t lostBefore = packetsSentLost;
  const int32_t retransmittedBefore = packetsRetransmitted;
  const int32_t droppedBefore = packetsSentDropped;
  // Each field on its own: one that is missing or typed differently must not
  // hide the others.
  readField(s, "packets-sent", packetsSent);
  readField(s, "packets-sent-lost", packetsSentLost);
  readField(s, "packets-retransmitted", packetsRetransmitted);
  readField(s, "packet-ack-received", packetAckReceived);
  readField(s, "packet-nack-received", packetNackReceived);
  readField(s, "send-duration-us", sendDurationUs);
  readField(s, "bytes-sent", bytesSent);
  readField(s, "bytes-retransmitted", bytesRetransmitted);
  readField(s, "bytes-sent-dropped", bytesSentDropped);
  readField(s, "packets-sent-dropped", packetsSentDropped);
  readField(s, "send-rate-mbps", sendRateMbps);
  readField(s, "negotiated-latency-ms", negotiatedLatencyMs);
  readField(s, "bandwidth-mbps", bandwidthMbps);
  readField(s, "rtt-ms", rttMs);
  packetsSentDelta = packetsSent - sentBefore;
  packetsSentLostDelta = packetsSentLost - lostBefore;
  packetsRetransmittedDelta = packetsRetransmitted - retransmittedBefore;
  packetsSentDroppedDelta = packetsSentDropped - droppedBefore;
  return true;
}

std::unique_ptr<cMetricStreamingBase> makeStreamingMetric(ElementKind kind) {
  switch (kind) {
    case ElementKindRtmpSink: return std::make_unique<cMetricStreamingRtmp>();
    case ElementKindRtspSink: return std::make_unique<cMetricStreamingRtsp>();
    case ElementKindSrtSink: return std::make_unique<cMetricStreamingSrt>();
    default: return nullptr;
  }
}

}  // namespace korr::qor
