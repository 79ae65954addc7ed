/*
 * Runs a live GStreamer push source that receives NDI video and hands it downstream as raw frames.
 * Start connects a receiver and obtains a first picture, which fixes the caps; after that each
 * create call allocates a buffer and fill loads it with a newly captured frame, or with the held
 * one when none arrives in time. The held frame is the shared centre: it has one owner at a time
 * and goes back before the receiver is destroyed. A format change is noted by fill and negotiated
 * by the next create. Stop gives everything back and clears the timing state.
 */
#include "zemndivideosrc.h"

#include <glib.h>

#include <chrono>
#include <cstring>

// Set up in class_init, before an instance can exist; the instance init passes it on to the shared
// code, so it must be valid by then.
GST_DEBUG_CATEGORY_STATIC(zemndivideosrc_debug);
#define GST_CAT_DEFAULT zemndivideosrc_debug

namespace {

// Starts at 5 because the shared ids take 1 to 4. Both sets live in one GObject class, where an id
// may be installed once, so a new shared id means moving this start.
enum { PROP_BANDWIDTH_MODE = 5, PROP_COLOR_FORMAT, PROP_TIMESTAMP_MODE };

constexpr int kSyntheticWidth = 1920;
constexpr int kSyntheticHeight = 1080;

// The four formats are the ones formatOf can return, so a new mapping there needs its format here
// too. These caps are also the answer get_caps gives while the element is not started.
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { UYVY, RGBx, BGRx, v216 }, width = (int) [ 16, 4096 ], "
                    "height = (int) [ 16, 4096 ]; "));

// Registers the enum on the first call; g_once_init_enter lets one thread do it while others wait,
// since registering the same type name twice fails. The values 0 and 1 are the property's own and
// are translated to the runtime's bandwidth constants in the setter.
GType bandwidthModeType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{0, "lowest", "lowest"}, {1, "highest", "highest"}, {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("bandwidth-mode", values));
  }
  return type;
}

// Unlike the bandwidth values, these numbers are stored as they are and handed to the receiver
// settings in start, so they must stay equal to what the runtime expects.
GType colorFormatType() {
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {0,
         "When there is no alpha channel, this mode delivers BGRX. When there is an alpha channel, this mode "
         "delivers BGRA.",
         "bgrx_bgra"},
        {1,
         "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
         "delivers BGRA.",
         "uyvy_bgra"},
        {2,
         "When there is no alpha channel, this mode delivers RGBX. When there is an alpha channel, this mode "
         "delivers RGBA.",
         "rgbx_rgba"},
        {3,
         "When there is no alpha channel, this mode delivers UYVY. When there is an alpha channel, this mode "
         "delivers RGBA.",
         "uyvy_rgba"},
        {100,
         "This format will try to decode the video using the fastest available color format for the incoming "
         "video signal. Usually UYVY (no alpha channel) or UYVA (alpha channel).",
         "fastest"},
        {101,
         "This format will try to provide the video in the format that is the closest to native for the incoming "
         "codec yielding the highest quality. Usually P216 / UYVY (no alpha channel) or PA16 / UYVA (alpha "
         "channel). Recommended for HDR.",
         "best"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("color-format", values));
  }
  return type;
}

ZEMNdiVideoSrc* self(gpointer object) { return reinterpret_cast<ZEMNdiVideoSrc*>(object); }

// Formats with alpha share the result of their counterpart without it, so a sender switching
// between BGRA and BGRX at the same size and rate causes no new negotiation. A code outside the
// list gives UNKNOWN, which describeNdiVideoFrame turns into a failure.
GstVideoFormat formatOf(uint32_t fourCC) {
  switch (fourCC) {
    case QOR_NDI_FOURCC('U', 'Y', 'V', 'Y'):
    case QOR_NDI_FOURCC('U', 'Y', 'V', 'A'): return GST_VIDEO_FORMAT_UYVY;
    case QOR_NDI_FOURCC('B', 'G', 'R', 'A'):
    case QOR_NDI_FOURCC('B', 'G', 'R', 'X'): return GST_VIDEO_FORMAT_BGRx;
    case QOR_NDI_FOURCC('R', 'G', 'B', 'A'):
    case QOR_NDI_FOURCC('R', 'G', 'B', 'X'): return GST_VIDEO_FORMAT_RGBx;
    case QOR_NDI_FOURCC('P', '2', '1', '6'):
    case QOR_NDI_FOURCC('P', 'A', '1', '6'): return GST_VIDEO_FORMAT_v216;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
  }
}

// A frame whose rate cannot time a buffer (or that has no lines) is refused
// before it can divide by zero.
bool usable(const QorNdiVideoFrame& frame) { return frame.frameRateN > 0 && frame.frameRateD > 0; }

// One row of a metadata name table. The value is a plain int so that one lookup serves three
// different GStreamer enums; the apply callback casts it back.
struct ColourName {
  const char* text;
  int value;
};

// Exact, case-sensitive match. When nothing matches, the output value is left untouched, so the
// caller must look at the result first.
template <size_t N>
bool lookUp(const ColourName (&table)[N], const char* text, int* value) {
  for (const ColourName& entry : table) {
    if (std::strcmp(entry.text, text) == 0) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

// The first value of the attribute in the colorimetry element, or null.
gchar* attribute(const gchar* element, const char* name) {
  // The attribute may stand anywhere among the others, and group 1 captures its value. With name
  // "matrix", the element <ndi_color_info primaries="bt_709" matrix="bt_2020" /> gives "bt_2020".
  // Values made of characters other than letters, digits and underscores do not match.
  gchar* pattern = g_strdup_printf("\\<ndi_color_info(?:_qor)? [\\w\\s=\"]*%s=\"(\\w+)\"[\\w\\s=\"]*\\/>", name);
  GRegex* regex = g_regex_new(pattern, GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr);
  g_free(pattern);
  gchar* value = nullptr;
  GMatchInfo* match = nullptr;
  // GLib fills in the match info even when nothing matched, so it is freed below on both outcomes.
  // The fetched string is a new allocation that the caller must free.
  if (regex && g_regex_match(regex, element, GRegexMatchFlags(0), &match)) value = g_match_info_fetch(match, 1);
  if (match) g_match_info_free(match);
  if (regex) g_regex_unref(regex);
  return value;
}

// Reads one attribute of the colorimetry element and, when its value is one
// the table knows, applies it.
template <size_t N, typename Apply>
gboolean applyAttribute(GstObject* object, const gchar* element, const char* name, const ColourName (&table)[N],
                        const char* found, const char* missing, Apply apply) {
  gchar* text = attribute(element, name);
  int value = 0;
  // A missing attribute and an unknown name end the same way: the colorimetry field keeps what it
  // had before, and the text is freed below in either case (g_free accepts null).
  const gboolean known = text && lookUp(table, text, &value);
  if (known) {
    apply(value);
    GST_DEBUG_OBJECT(object, "Extracted the %s from colorimetry metadata: %s", found, text);
  } else {
    GST_DEBUG_OBJECT(object, "No valid %s in colorimetry metadata: %s", missing, element);
  }
  g_free(text);
  return known;
}

}  // namespace

// Generates the type function and the parent class pointer used for chaining up. It also declares
// the static class_init and init functions at file scope, which is why those two are defined
// outside the unnamed namespace.
G_DEFINE_TYPE(ZEMNdiVideoSrc, zem_ndi_video_src, GST_TYPE_PUSH_SRC)

gboolean gst_ndivideosrc_update_video_info_with_metadata(GstObject* object, GstVideoInfo* info, const char* metadata) {
  // Works in two passes: this pattern cuts the whole colour element out of the metadata, then each
  // attribute is searched for within that piece alone, so equal names elsewhere in the metadata
  // have no effect. The metadata must not be null; describeNdiVideoFrame tests that before
  // calling.
  GRegex* regex =
      g_regex_new("\\<ndi_color_info(?:_qor)? [\\w\\s=\"]+\\/>", GRegexCompileFlags(0), GRegexMatchFlags(0), nullptr);
  GMatchInfo* match = nullptr;
  gchar* element = nullptr;
  if (regex && g_regex_match(regex, metadata, GRegexMatchFlags(0), &match)) element = g_match_info_fetch(match, 0);
  if (match) g_match_info_free(match);
  if (regex) g_regex_unref(regex);
  if (!element) {
    GST_DEBUG_OBJECT(object, "No colorimetry element in the video metadata");
    return FALSE;
  }
  GST_DEBUG_OBJECT(object, "Found colorimetry metadata: %s", element);

  // BT.2100 uses the BT.2020 primaries and matrix, so both names lead to the same value here. Its
  // two transfer curves differ, so the transfer table has separate hlg and pq names and does not
  // know a bare "bt_2100".
  static const ColourName primaries[] = {{"bt_601", GST_VIDEO_COLOR_PRIMARIES_SMPTE170M},
                                         {"bt_709", GST_VIDEO_COLOR_PRIMARIES_BT709},
                                         {"bt_2020", GST_VIDEO_COLOR_PRIMARIES_BT2020},
                                         {"bt_2100", GST_VIDEO_COLOR_PRIMARIES_BT2020}};
  static const ColourName transfers[] = {{"bt_601", GST_VIDEO_TRANSFER_BT601},
                                         {"bt_709", GST_VIDEO_TRANSFER_BT709},
                                         {"bt_2020", GST_VIDEO_TRANSFER_BT2020_10},
                                         {"bt_2100_hlg", GST_VIDEO_TRANSFER_ARIB_STD_B67},
                                         {"bt_2100_pq", GST_VIDEO_TRANSFER_SMPTE2084}};
  static const ColourName matrices[] = {{"bt_601", GST_VIDEO_COLOR_MATRIX_BT601},
                                        {"bt_709", GST_VIDEO_COLOR_MATRIX_BT709},
                                        {"bt_2020", GST_VIDEO_COLOR_MATRIX_BT2020},
                                        {"bt_2100", GST_VIDEO_COLOR_MATRIX_BT2020}};
  // Joined with | and not ||, so that all three attributes are read. With || the first success
  // would end the expression and leave the transfer and matrix unapplied.
  const gboolean any =
      applyAttribute(object, element, "primaries", primaries, "color primaries", "color primaries",
                     [&](int value) { info->colorimetry.primaries = GstVideoColorPrimaries(value); }) |
      applyAttribute(object, element, "transfer", transfers, "color transfer function", "color transfer",
                     [&](int value) { info->colorimetry.transfer = GstVideoTransferFunction(value); }) |
      applyAttribute(object, element, "matrix", matrices, "color matrix", "color matrix",
                     [&](int value) { info->colorimetry.matrix = GstVideoColorMatrix(value); });
  if (!any) {
    GST_WARNING_OBJECT(object,
                       "Found a colorimetry element in the video metadata but failed to extract any information "
                       "from it: %s",
                       element);
  }
  g_free(element);
  return any;
}

namespace {

// Translates an NDI frame into the GstVideoInfo that caps, buffer size and change detection rest
// on. The order matters: the format sets defaults, the picture size may replace them, and the
// sender's metadata comes last so that it wins. On FALSE the info must not be used.
gboolean describeNdiVideoFrame(GstObject* object, const QorNdiVideoFrame& frame, GstVideoFormat format,
                               GstVideoInfo* info) {
  if (format == GST_VIDEO_FORMAT_UNKNOWN || frame.width <= 0 || frame.height <= 0) return FALSE;
  gst_video_info_init(info);
  if (!gst_video_info_set_format(info, format, guint(frame.width), guint(frame.height))) return FALSE;
  if (GST_VIDEO_FORMAT_INFO_IS_YUV(info->finfo)) info->colorimetry.range = GST_VIDEO_COLOR_RANGE_16_235;
  // One dimension above the limit is enough: 1920x1080 keeps the defaults, while 1920x1200 becomes
  // bt2020. The call replaces the whole colorimetry, range included, so it has to come before the
  // metadata is applied.
  if (frame.width > 1920 || frame.height > 1080) gst_video_colorimetry_from_string(&info->colorimetry, "bt2020");
  if (frame.metadata) gst_ndivideosrc_update_video_info_with_metadata(object, info, frame.metadata);
  // The rate is part of the comparison fill makes with gst_video_info_is_equal, so a sender that
  // changes only its frame rate still triggers new caps.
  info->fps_n = frame.frameRateN;
  info->fps_d = frame.frameRateD;
  return TRUE;
}

void releaseHeld(ZEMNdiVideoSrc* src) {
  if (!src->heldFrame.data) return;
  if (src->heldFromRuntime) {
    src->common.runtime->recv_free_video_v2(src->receiver, &src->heldFrame);
  } else {
    g_free(src->heldFrame.data);
  }
  src->heldFrame = QorNdiVideoFrame{};
  src->heldFromRuntime = FALSE;
}

// Takes over ownership of the frame, so the caller must not free it afterwards. The previous
// picture is released first, and any copy from it must therefore be finished.
void hold(ZEMNdiVideoSrc* src, const QorNdiVideoFrame& frame, gboolean fromRuntime) {
  releaseHeld(src);
  src->heldFrame = frame;
  src->heldFromRuntime = fromRuntime;
}

// Ends the life of a frame that never becomes the held one: it is counted, logged and handed back
// at once. The count covers one run, as start sets it to zero.
void refuse(ZEMNdiVideoSrc* src, const QorNdiVideoFrame& frame) {
  ++src->refusedFrames;
  GST_WARNING_OBJECT(src, "Refused NDI video frame [%" G_GINT64_FORMAT "]: frame rate %d/%d", src->refusedFrames,
                     frame.frameRateN, frame.frameRateD);
  src->common.runtime->recv_free_video_v2(src->receiver, &frame);
}

void readStatistics(ZEMNdiVideoSrc* src) {
  src->common.runtime->recv_get_performance(src->receiver, &src->total, &src->dropped);
  src->common.runtime->recv_get_queue(src->receiver, &src->queue);
}

// Puts the element in the state before a first buffer. NONE marks each time as unknown, since 0 is
// a valid clock time, and a frame count of 0 makes the next fill run the first-frame setup.
void resetTimes(ZEMNdiVideoSrc* src) {
  src->firstTimecode = src->firstTimestamp = GST_CLOCK_TIME_NONE;
  src->lastTimecode = src->lastTimestamp = GST_CLOCK_TIME_NONE;
  src->firstReceivedTime = GST_CLOCK_TIME_NONE;
  src->latency = GST_CLOCK_TIME_NONE;
  src->anchorSender = src->anchorRunning = GST_CLOCK_TIME_NONE;
  src->lastPts = GST_CLOCK_TIME_NONE;
  src->frameCount = 0;
  src->reconfigure = FALSE;
}

// get_caps may run on another thread, so the info is replaced under its own lock. It is not
// src->lock, which create holds during a caps change; get_caps needs just this one and can still
// answer in the meantime.
void setVideoInfo(ZEMNdiVideoSrc* src, const GstVideoInfo& info) {
  g_mutex_lock(&src->infoLock);
  src->videoInfo = info;
  g_mutex_unlock(&src->infoLock);
}

void zem_ndi_video_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  ZEMNdiVideoSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndivideosrc_set_property");
  // The shared code gets the first look and returns TRUE for an id it handled; the switch deals
  // with this element's own ids.
  if (ndiutil_set_property(object, &src->common, id, value)) return;
  switch (id) {
    case PROP_BANDWIDTH_MODE: {
      const gint mode = g_value_get_enum(value);
      if (mode == 1) {
        // Stored for later: the receiver settings are built in start, so a new bandwidth or colour
        // format does not affect a receiver that is already running.
        src->bandwidth = QOR_NDI_BANDWIDTH_HIGHEST;
        GST_DEBUG_OBJECT(src, "bandwidth mode set to [highest]");
      } else if (mode == 0) {
        src->bandwidth = QOR_NDI_BANDWIDTH_LOWEST;
        GST_DEBUG_OBJECT(src, "bandwidth mode set to [lowest]");
      } else {
        GST_WARNING_OBJECT(src, "Unsupported bandwidth mode");
      }
      break;
    }
    case PROP_COLOR_FORMAT: src->colorFormat = g_value_get_enum(value); break;
    case PROP_TIMESTAMP_MODE:
      src->common.timestampMode = g_value_get_enum(value);
      GST_DEBUG_OBJECT(src, "timestamp mode set to [%i]", src->common.timestampMode);
      // The latency answer takes the timestamp mode as an input, so the pipeline is told to ask
      // for the latency again.
      gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
}

void zem_ndi_video_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  ZEMNdiVideoSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndivideosrc_get_property");
  if (ndiutil_get_property(&src->common, id, value)) return;
  switch (id) {
    // The runtime constant is stored, not the enum value, so it is mapped back here: 0 reads as
    // lowest and everything else as highest.
    case PROP_BANDWIDTH_MODE: g_value_set_enum(value, src->bandwidth == 0 ? 0 : 1); break;
    case PROP_COLOR_FORMAT: g_value_set_enum(value, src->colorFormat); break;
    case PROP_TIMESTAMP_MODE: g_value_set_enum(value, src->common.timestampMode); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
}

void zem_ndi_video_src_finalize(GObject* object) {
  ZEMNdiVideoSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndivideosrc_finalize");
  // Frees the shared members and the locks before chaining up, because the parent's finalize ends
  // with the instance memory itself. The receiver and the held frame are not handled here; stop
  // has that duty.
  ndiutil_finalize_common(&src->common);
  g_mutex_clear(&src->lock);
  g_mutex_clear(&src->infoLock);
  G_OBJECT_CLASS(zem_ndi_video_src_parent_class)->finalize(object);
}

GstCaps* gst_ndivideosrc_get_caps(GstBaseSrc* base, GstCaps* filter) {
  ZEMNdiVideoSrc* src = self(base);
  GST_DEBUG_OBJECT(src, "gst_ndivideosrc_get_caps");
  GST_DEBUG_OBJECT(src, "filter caps are %p", static_cast<void*>(filter));
  GstCaps* caps = nullptr;
  g_mutex_lock(&src->infoLock);
  // Once started, the element offers exactly the format of its current picture, and before that
  // whatever the template allows. Testing started and reading the info under one lock keeps the
  // two consistent. The caller owns the returned caps on both paths.
  if (src->started) caps = gst_video_info_to_caps(&src->videoInfo);
  g_mutex_unlock(&src->infoLock);
  if (caps) {
    GST_DEBUG_OBJECT(src, "Caps fixed %p", static_cast<void*>(caps));
    return caps;
  }
  caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  GST_DEBUG_OBJECT(src, "Template caps %p", static_cast<void*>(caps));
  return caps;
}

gboolean gst_ndivideosrc_start(GstBaseSrc* base) {
  ZEMNdiVideoSrc* src = self(base);
  const NDIlib_v4* ndi = src->common.runtime;
  src->settings = QorNdiRecvSettings{};
  src->settings.colorFormat = src->colorFormat;
  src->settings.bandwidth = src->bandwidth;
  src->settings.allowVideoFields = false;
  src->settings.name = src->common.receiverNdiName ? src->common.receiverNdiName : "video_receiver";
  // Nothing has been captured or allocated at this point, so a failure can return directly.
  if (!ndiutil_connect_receiver(GST_ELEMENT(src), &src->common, &src->settings, &src->receiver)) return FALSE;

  resetTimes(src);
  src->refusedFrames = 0;
  const auto waitStart = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(src->common.timeoutMs);
  QorNdiVideoFrame frame{};
  gboolean received = FALSE;
  // Runs at least once, even with a timeout of 0. Refused frames and results other than video lead
  // to another try until the limit has passed. As each capture may wait for the full timeout, the
  // total can exceed it: with 5000 ms, a frame refused at 4900 ms allows a wait until about 9900
  // ms.
  do {
    if (ndi->recv_capture_v2(src->receiver, &frame, nullptr, nullptr, src->common.timeoutMs) == QOR_NDI_FRAME_VIDEO) {
      if (usable(frame)) {
        received = TRUE;
        break;
      }
      refuse(src, frame);
    }
  } while (std::chrono::steady_clock::now() - waitStart < limit);
  if (!received) {
    // No sender picture yet: a black one of the most common format stands in.
    frame = QorNdiVideoFrame{};
    frame.width = kSyntheticWidth;
    frame.height = kSyntheticHeight;
    frame.fourCC = QOR_NDI_FOURCC('U', 'Y', 'V', 'Y');
    // 30000/1001 is about 29.97 frames a second, which gives buffers of 33.366666 ms until a real
    // frame brings its own rate.
    frame.frameRateN = 30000;
    frame.frameRateD = 1001;
    frame.frameFormat = QOR_NDI_PROGRESSIVE;
    frame.timecode = QOR_NDI_TIME_NONE;
    frame.lineStride = kSyntheticWidth * 2;
    // UYVY takes 2 bytes a pixel: 1920 * 2 = 3840 bytes a line, times 1080 lines is 4147200 bytes.
    // g_malloc0 aborts when memory runs out, so no null check follows.
    frame.data = static_cast<uint8_t*>(g_malloc0(gsize(kSyntheticWidth) * 2 * kSyntheticHeight));
    frame.timestamp = 0;
  }
  // The flag received doubles as the ownership mark: TRUE returns the data to the runtime later,
  // FALSE sends it to g_free.
  hold(src, frame, received);

  GstVideoInfo info;
  if (!describeNdiVideoFrame(GST_OBJECT(src), src->heldFrame, formatOf(src->heldFrame.fourCC), &info)) {
    GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("Video format not supported"), (nullptr));
    // The base class does not call stop after a failed start, so everything is undone here. The
    // held frame goes first because releasing it needs the receiver, and the null pointer tells a
    // later stop that there is nothing left to do.
    releaseHeld(src);
    ndi->recv_destroy(src->receiver);
    src->receiver = nullptr;
    return FALSE;
  }
  const uint32_t c = src->heldFrame.fourCC;
  GST_DEBUG_OBJECT(src, "NDI video format: resolution [%ix%i], stride=[%i], format [%c%c%c%c], framerate [%i/%i]",
                   src->heldFrame.width, src->heldFrame.height, src->heldFrame.lineStride, char(c & 0xFF),
                   char((c >> 8) & 0xFF), char((c >> 16) & 0xFF), char(c >> 24), src->heldFrame.frameRateN,
                   src->heldFrame.frameRateD);
  // Both are set under one lock, so get_caps cannot see started together with the info of an
  // earlier run.
  g_mutex_lock(&src->infoLock);
  src->videoInfo = info;
  src->started = TRUE;
  g_mutex_unlock(&src->infoLock);
  return TRUE;
}

gboolean gst_ndivideosrc_stop(GstBaseSrc* base) {
  ZEMNdiVideoSrc* src = self(base);
  GST_DEBUG_OBJECT(src, "gst_ndivideosrc_stop...");
  // The base class has ended the streaming task before it calls stop, so src->lock is not taken.
  // Reading the statistics and returning the held frame both need the receiver and therefore come
  // before its destruction.
  if (src->receiver) {
    src->common.runtime->recv_get_performance(src->receiver, &src->total, &src->dropped);
    GST_LOG_OBJECT(src, "Statistics: frames dropped [%" G_GINT64_FORMAT "] on [%" G_GINT64_FORMAT "] frames",
                   src->dropped.videoFrames, src->total.videoFrames);
    releaseHeld(src);
    src->common.runtime->recv_destroy(src->receiver);
    src->receiver = nullptr;
  }
  g_mutex_lock(&src->infoLock);
  src->started = FALSE;
  g_mutex_unlock(&src->infoLock);
  // A format change seen just before the stop must not be applied to the
  // next run's first buffer.
  resetTimes(src);
  return TRUE;
}

// Length of one frame in nanoseconds, rounded down: 25/1 gives 40 ms. The rate's numerator must
// not be 0; usable refuses such frames before their info can get here.
GstClockTime frameDuration(const GstVideoInfo& info) {
  return gst_util_uint64_scale(GST_SECOND, guint64(info.fps_d), guint64(info.fps_n));
}

// Runs once in each run, from fill while the frame count is still 0 and with src->lock held. It
// records the reference times for the log and makes the latency known.
void gst_ndivideosrc_first_frame_configure(ZEMNdiVideoSrc* src, GstClockTime timecode, GstClockTime timestamp,
                                           GstClockTime running) {
  src->firstTimestamp = timestamp;
  src->firstTimecode = timecode;
  src->firstReceivedTime = running;
  GST_DEBUG_OBJECT(src,
                   "NDI first frame timecode %" GST_TIME_FORMAT ", timestamp %" GST_TIME_FORMAT
                   ", receivedtime %" GST_TIME_FORMAT,
                   GST_TIME_ARGS(timecode), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(running));
  // The default block size has nothing to do with pictures; one block must be one whole frame.
  gst_base_src_set_blocksize(GST_BASE_SRC(src), guint(GST_VIDEO_INFO_SIZE(&src->videoInfo)));
  readStatistics(src);
  GST_DEBUG_OBJECT(src,
                   "Statistics: dropped frame [%" G_GINT64_FORMAT "] on [%" G_GINT64_FORMAT
                   "] frames. Frames in the queue [%i]",
                   src->dropped.videoFrames, src->total.videoFrames, src->queue.videoFrames);
  // The element can be one frame behind, so that is its latency. It was NONE until now, and the
  // message makes the pipeline query it again.
  src->latency = frameDuration(src->videoInfo);
  gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
}

// Watches and logs without changing the buffer or its time. It must run before fill overwrites the
// last timestamp, or the gap test would compare a frame with itself.
void gst_ndivideosrc_check_ndi_time_info(ZEMNdiVideoSrc* src, GstClockTime timecode, GstClockTime timestamp,
                                         GstClockTime running, GstClockTime duration) {
  // Clock times are unsigned, so a value before the first one would wrap to a huge number; NONE is
  // given instead.
  auto relative = [](GstClockTime value, GstClockTime first) {
    return GST_CLOCK_TIME_IS_VALID(value) && GST_CLOCK_TIME_IS_VALID(first) && value >= first ? value - first
                                                                                              : GST_CLOCK_TIME_NONE;
  };
  const GstClockTime now = GstClockTime(g_get_real_time()) * GST_USECOND;
  GST_DEBUG_OBJECT(src,
                   "NDI frame [%" G_GINT64_FORMAT "]: received time %" GST_TIME_FORMAT ", timestamp %" GST_TIME_FORMAT
                   ", timecode %" GST_TIME_FORMAT ", relative timestamp %" GST_TIME_FORMAT
                   ", relative timecode %" GST_TIME_FORMAT ", system now %" GST_TIME_FORMAT
                   ", duration %" GST_TIME_FORMAT,
                   src->frameCount, GST_TIME_ARGS(running), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(timecode),
                   GST_TIME_ARGS(relative(timestamp, src->firstTimestamp)),
                   GST_TIME_ARGS(relative(timecode, src->firstTimecode)), GST_TIME_ARGS(now), GST_TIME_ARGS(duration));
  if (GST_CLOCK_TIME_IS_VALID(src->lastTimestamp) && GST_CLOCK_TIME_IS_VALID(timestamp)) {
    // A frame should follow its predecessor by one duration, with 2 ms of tolerance. At 25 frames
    // a second after 1000 ms, 1040 ms is expected: 1042 ms passes quietly, and 1043 ms is reported
    // as a gap of 3 ms. A repeated frame has the old timestamp and raises no warning.
    const GstClockTime expected = src->lastTimestamp + duration;
    if (timestamp > expected + 2 * GST_MSECOND) {
      GST_WARNING_OBJECT(src,
                         "Gap of %" GST_TIME_FORMAT " between the expected timestamp %" GST_TIME_FORMAT
                         " and the received timestamp %" GST_TIME_FORMAT,
                         GST_TIME_ARGS(timestamp - expected), GST_TIME_ARGS(expected), GST_TIME_ARGS(timestamp));
    }
  }
  readStatistics(src);
  if (src->dropped.videoFrames > 0) {
    GST_DEBUG_OBJECT(src,
                     "Statistics: dropped frame [%" G_GINT64_FORMAT "] on [%" G_GINT64_FORMAT
                     "] frames. Frames in the queue [%i]",
                     src->dropped.videoFrames, src->total.videoFrames, src->queue.videoFrames);
  }
}

// The buffer time of a frame. The sender's clock is taken relative to the
// first frame that carries it and laid on the pipeline's running time at
// that frame: a live pipeline cannot wait for a clock hours ahead. A frame
// pushed again follows its first showing by one duration.
GstClockTime bufferTime(ZEMNdiVideoSrc* src, gboolean repeat, GstClockTime timecode, GstClockTime timestamp,
                        GstClockTime running, GstClockTime duration) {
  const gint mode = src->common.timestampMode;
  if (mode == ZEM_NDI_TIMESTAMP_RECEIVED_TIME) return running;
  // A mode that is neither of the sender's two clocks, such as AUTO left unresolved, gives a
  // buffer without a time.
  if (mode != ZEM_NDI_TIMESTAMP_TIMECODE && mode != ZEM_NDI_TIMESTAMP_TIMESTAMP) return GST_CLOCK_TIME_NONE;
  const GstClockTime sender = mode == ZEM_NDI_TIMESTAMP_TIMECODE ? timecode : timestamp;
  if (!GST_CLOCK_TIME_IS_VALID(sender) || !GST_CLOCK_TIME_IS_VALID(running)) return running;
  // The held frame still has its old sender time, which would give the same PTS twice. At 40 ms a
  // frame, a repeat after 160 ms gets 200 ms.
  if (repeat && GST_CLOCK_TIME_IS_VALID(src->lastPts)) return src->lastPts + duration;
  // A sender clock that has jumped back before the anchor would make the unsigned subtraction
  // below wrap, so the anchor is set anew at this frame.
  const gboolean behind = GST_CLOCK_TIME_IS_VALID(src->anchorSender) && sender < src->anchorSender;
  if (!GST_CLOCK_TIME_IS_VALID(src->anchorSender) || behind) {
    src->anchorSender = sender;
    src->anchorRunning = running;
  }
  // With the anchor at sender time 50000 ms and running time 120 ms, a frame stamped 50040 ms gets
  // 120 + 40 = 160 ms.
  GstClockTime pts = src->anchorRunning + (sender - src->anchorSender);
  if (GST_CLOCK_TIME_IS_VALID(src->lastPts) && pts <= src->lastPts) {
    // Never back in time: start again from just after the last buffer.
    src->anchorSender = sender;
    // Typical after a repeat: 160 ms was followed by a repeat at 200 ms, and the next frame,
    // stamped 50080 ms, also works out to 200 ms. It is moved to 240 ms and becomes the new
    // anchor, so a frame stamped 50120 ms then gets 280 ms.
    src->anchorRunning = src->lastPts + duration;
    pts = src->anchorRunning;
  }
  return pts;
}

// Captures, stamps and copies one frame into a buffer that create sized for the current info. A
// missing or refused frame is no error: the held picture goes out again, which keeps the live
// stream moving.
GstFlowReturn gst_ndivideosrc_fill(ZEMNdiVideoSrc* src, GstBuffer* buffer) {
  const NDIlib_v4* ndi = src->common.runtime;
  GstFlowReturn result = GST_FLOW_OK;
  g_mutex_lock(&src->lock);
  const GstVideoInfo info = src->videoInfo;
  // Waits for about one frame interval, rounded to whole milliseconds: 30000/1001 gives 33 ms and
  // 25/1 gives 40 ms. A longer wait would delay the repeated picture.
  const guint timeoutMs = guint((1000.0 * info.fps_d / info.fps_n) + 0.5);
  QorNdiVideoFrame frame{};
  // Points at the member, not at a copy, so after hold has swapped in a new frame this already
  // refers to it.
  const QorNdiVideoFrame* pushed = &src->heldFrame;
  gboolean repeat = TRUE;
  gboolean replaceAfterCopy = FALSE;
  if (ndi->recv_capture_v2(src->receiver, &frame, nullptr, nullptr, timeoutMs) == QOR_NDI_FRAME_VIDEO) {
    GstVideoInfo frameInfo;
    if (!usable(frame)) {
      refuse(src, frame);
    } else if (!describeNdiVideoFrame(GST_OBJECT(src), frame, formatOf(frame.fourCC), &frameInfo)) {
      // The frame has not become the held one, so it is returned here, and this early exit has to
      // unlock by itself.
      ndi->recv_free_video_v2(src->receiver, &frame);
      GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND,
                        ("Video format not supported or impossible to retreive video information from NDI frame"),
                        (nullptr));
      g_mutex_unlock(&src->lock);
      return GST_FLOW_ERROR;
    } else if (gst_video_info_is_equal(&frameInfo, &info)) {
      hold(src, frame, TRUE);
      repeat = FALSE;
    } else {
      // The buffer at hand has the size of the old format, so the new frame cannot go into it. It
      // is parked, and the next create negotiates its format before allocating.
      src->pendingVideoInfo = frameInfo;
      src->pendingFrame = frame;
      src->reconfigure = TRUE;
      // This buffer still carries the picture of the negotiated format.
      replaceAfterCopy = TRUE;
    }
  }

  // The stand-in picture made at the start carries no sender time (its
  // timestamp of 0 is no reading of the sender's clock): the sender's times
  // are rebased on the first frame that really carries one.
  const gboolean fromSender = src->heldFromRuntime;
  const GstClockTime timecode = fromSender ? ndiutil_ndi_time(pushed->timecode) : GST_CLOCK_TIME_NONE;
  const GstClockTime timestamp = fromSender ? ndiutil_ndi_time(pushed->timestamp) : GST_CLOCK_TIME_NONE;
  const GstClockTime running = ndiutil_running_time(GST_ELEMENT(src));
  const GstClockTime duration = frameDuration(info);
  // Comes before the check below, which logs times relative to the first ones stored here.
  if (src->frameCount == 0) gst_ndivideosrc_first_frame_configure(src, timecode, timestamp, running);
  gst_ndivideosrc_check_ndi_time_info(src, timecode, timestamp, running, duration);
  const GstClockTime pts = bufferTime(src, repeat, timecode, timestamp, running, duration);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = duration;
  GST_BUFFER_OFFSET(buffer) = guint64(src->frameCount);
  GST_BUFFER_OFFSET_END(buffer) = guint64(src->frameCount);
  GST_DEBUG_OBJECT(src, "Buffer PTS %" GST_TIME_FORMAT ", Duration %" GST_TIME_FORMAT, GST_TIME_ARGS(pts),
                   GST_TIME_ARGS(duration));

  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    // The copy lays out its lines by info, so the mapped memory must have exactly that size.
    if (map.size == GST_VIDEO_INFO_SIZE(&info)) {
      ndiutil_copy_video_frame(pushed, &info, map.data);
    } else {
      GST_ERROR_OBJECT(src, "Invalid frame size, expecting %li, got %li", long(GST_VIDEO_INFO_SIZE(&info)),
                       long(map.size));
      result = GST_FLOW_ERROR;
    }
    gst_buffer_unmap(buffer, &map);
  } else {
    result = GST_FLOW_ERROR;
  }
  // Also reached after a failed map or a size mismatch, so the parked frame finds its owner on
  // every path. It waits until after the copy because hold releases the picture that was just
  // read.
  if (replaceAfterCopy) {
    hold(src, src->pendingFrame, TRUE);
    // The held frame now owns this data; clearing the pointers leaves no second reference through
    // which it could be freed again.
    src->pendingFrame.data = nullptr;
    src->pendingFrame.metadata = nullptr;
  }

  ++src->frameCount;
  src->lastTimecode = timecode;
  src->lastTimestamp = timestamp;
  // A buffer without a time leaves the last PTS in place, so the rule against going back in time
  // still has its reference.
  if (GST_CLOCK_TIME_IS_VALID(pts)) src->lastPts = pts;
  g_mutex_unlock(&src->lock);
  return result;
}

gboolean gst_ndivideosrc_update_caps(GstBaseSrc* base, GstCaps* caps) {
  return ndiutil_update_caps(base, caps, GST_CAT_DEFAULT);
}

void gst_ndivideosrc_get_times(GstBaseSrc* base, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
  ndiutil_get_times(base, buffer, start, end);
}

// Applies a pending format change first, then allocates and fills, so the size of a buffer matches
// the caps in force.
GstFlowReturn gst_ndivideosrc_create(GstPushSrc* push, GstBuffer** out) {
  ZEMNdiVideoSrc* src = self(push);
  GstBaseSrc* base = GST_BASE_SRC(push);
  g_mutex_lock(&src->lock);
  if (src->reconfigure) {
    GST_DEBUG_OBJECT(src, "Reconfiguring (%i, %i) -> (%i, %i)", GST_VIDEO_INFO_WIDTH(&src->videoInfo),
                     GST_VIDEO_INFO_HEIGHT(&src->videoInfo), GST_VIDEO_INFO_WIDTH(&src->pendingVideoInfo),
                     GST_VIDEO_INFO_HEIGHT(&src->pendingVideoInfo));
    // Negotiated from this streaming thread, without pausing the element:
    // the new caps reach the peer before the first buffer of the new size.
    GstCaps* caps = gst_video_info_to_caps(&src->pendingVideoInfo);
    src->reconfigure = FALSE;
    if (caps) {
      // The new info is published before the caps are pushed, so that a caps query during the
      // negotiation already gets the new format. If the peer refuses, the old info is put back and
      // the stream ends with a negotiation error.
      const GstVideoInfo previous = src->videoInfo;
      setVideoInfo(src, src->pendingVideoInfo);
      const gboolean taken = gst_ndivideosrc_update_caps(base, caps);
      gst_caps_unref(caps);
      if (!taken) {
        setVideoInfo(src, previous);
        g_mutex_unlock(&src->lock);
        return GST_FLOW_NOT_NEGOTIATED;
      }
      gst_base_src_set_blocksize(base, guint(GST_VIDEO_INFO_SIZE(&src->videoInfo)));
    }
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&src->videoInfo), nullptr);
  // fill takes the same lock, and a GMutex is not recursive, so holding on to it here would
  // deadlock.
  g_mutex_unlock(&src->lock);
  if (!buffer) return GST_FLOW_ERROR;
  return ndiutil_deliver(buffer, gst_ndivideosrc_fill(src, buffer), out);
}

gboolean gst_ndivideosrc_query(GstBaseSrc* base, GstQuery* query) {
  ZEMNdiVideoSrc* src = self(base);
  // The latency depends on the current frame rate and is answered here; other queries go to the
  // base class.
  if (ndiutil_answer_latency(base, query, src->latency, src->common.timestampMode, GST_CAT_DEFAULT)) return TRUE;
  return GST_BASE_SRC_CLASS(zem_ndi_video_src_parent_class)->query(base, query);
}

gboolean plugin_init(GstPlugin* plugin) {
  // Rank NONE keeps automatic element selection from picking this source; it has to be created by
  // name.
  return gst_element_register(plugin, "zemndivideosrc", GST_RANK_NONE, ZEM_TYPE_NDI_VIDEO_SRC);
}

}  // namespace

static void zem_ndi_video_src_class_init(ZEMNdiVideoSrcClass* klass) {
  GST_DEBUG_CATEGORY_INIT(zemndivideosrc_debug, "zemndivideosrc", 0, "Plenar NDI video src");
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = zem_ndi_video_src_set_property;
  objectClass->get_property = zem_ndi_video_src_get_property;
  objectClass->finalize = zem_ndi_video_src_finalize;

  ndiutil_install_property(objectClass, ZEM_NDI_PROP_NDI_NAME,
                           "Sender NDI name in the following format: MACHINE_NAME (NDI_SOURCE_NAME)");
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_RECEIVER_NDI_NAME, nullptr);
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_CONNECT_TIMEOUT, nullptr);
  // There is no CONSTRUCT flag, so GObject does not apply the defaults given below to a new
  // instance. The instance init sets the same values itself, and the two places must be changed
  // together.
  const auto flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      objectClass, PROP_BANDWIDTH_MODE,
      g_param_spec_enum("bandwidth-mode", "bandwidth-mode", "bandwidth-mode", bandwidthModeType(), 1, flags));
  g_object_class_install_property(
      objectClass, PROP_COLOR_FORMAT,
      g_param_spec_enum("color-format", "color format", "Video color format", colorFormatType(), 100, flags));
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_TIMEOUT, nullptr);
  g_object_class_install_property(objectClass, PROP_TIMESTAMP_MODE,
                                  g_param_spec_enum("timestamp-mode", "timestamp-mode", "timestamp-mode",
                                                    ndiutil_timestamp_mode_type(FALSE), 0, flags));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "An NDI video source plugin", "src/NDI",
                                        "Create a NDI source for a NDI stream", "KORR, <engine@korr.invalid>");

  // Only create is set for producing data, so buffer allocation and caps changes both stay within
  // this element's own code.
  GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
  baseClass->get_caps = gst_ndivideosrc_get_caps;
  baseClass->start = gst_ndivideosrc_start;
  baseClass->stop = gst_ndivideosrc_stop;
  baseClass->get_times = gst_ndivideosrc_get_times;
  baseClass->query = gst_ndivideosrc_query;
  GST_PUSH_SRC_CLASS(klass)->create = gst_ndivideosrc_create;
}

static void zem_ndi_video_src_init(ZEMNdiVideoSrc* src) {
  g_mutex_init(&src->lock);
  g_mutex_init(&src->infoLock);
  src->colorFormat = 100;
  src->bandwidth = QOR_NDI_BANDWIDTH_HIGHEST;
  src->started = FALSE;
  src->receiver = nullptr;
  // The empty frame matters: the first hold calls releaseHeld, which takes a null data pointer to
  // mean that there is nothing to free.
  src->heldFrame = QorNdiVideoFrame{};
  src->heldFromRuntime = FALSE;
  src->pendingFrame = QorNdiVideoFrame{};
  src->refusedFrames = 0;
  gst_video_info_init(&src->videoInfo);
  gst_video_info_init(&src->pendingVideoInfo);
  resetTimes(src);
  ndiutil_init_common(GST_ELEMENT(src), &src->common, zemndivideosrc_debug, ZEM_NDI_TIMESTAMP_RECEIVED_TIME);
}

void gst_ndivideosrc_set_state(GstElement* element, GstState state, const char* stateName) {
  // Passes this element's log category along, because that variable is static and callers
  // elsewhere cannot name it.
  ndiutil_set_state(element, state, stateName, GST_CAT_DEFAULT);
}

gboolean zem_ndi_video_src_register_static(void) {
  // Makes the element available from within the program, without a separate plug-in file to load;
  // plugin_init then registers the element type.
  return ndiutil_register_plugin("zemndivideosrc", "Zem ndi video src", plugin_init);
}
