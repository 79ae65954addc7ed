/*
 * Provides a live GStreamer push source that turns NDI audio into interleaved S16LE blocks of 2000
 * samples per channel. Starting connects to the sender and waits for a first frame to fix the
 * format. Each create call then allocates one block and has fill gather frames in the accumulation
 * buffer until the block is complete, keeping the rest for the next one. A frame of another rate
 * or channel count is only noted by fill; the following create negotiates it before allocating.
 * Stopping returns the held frame to the runtime, then destroys the receiver.
 */
#include "zemndiaudiosrc.h"

#include <chrono>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC(zemndiaudiosrc_debug);
#define GST_CAT_DEFAULT zemndiaudiosrc_debug

namespace {

// The property handlers offer an id to the shared code first, so this number must differ from the
// ids handled there or it would never reach its own branch.
enum { PROP_TIMESTAMP_MODE = 5 };

// The length of each output block in samples per channel, whatever the length of the sender's
// frames. At 48000 Hz it lasts about 41.7 ms.
constexpr int kBlockSamples = 2000;
// Two bytes for each 16-bit sample: 4000 bytes per channel, so a stereo block is 8000 bytes.
constexpr guint64 kBlockBytesPerChannel = kBlockSamples * 2;
// In bytes. It holds two stereo blocks (16000) with room to spare; fill enlarges the buffer when a
// frame does not fit.
constexpr guint64 kInitialCapacity = 20000;

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(
        "audio/x-raw, format = (string) {S16LE}, channels = (int) [ 1, MAX ], rate = (int) [ 8000, 96000 ]"));

ZEMNdiAudioSrc* self(gpointer object) { return reinterpret_cast<ZEMNdiAudioSrc*>(object); }

// A frame of no samples, no channels or no rate would divide by zero or
// never fill a block.
bool usable(const QorNdiAudioFrame& frame) { return frame.sampleRate > 0 && frame.channels > 0 && frame.samples > 0; }

// Only rate and channel count vary here, so two frames of different length compare equal and do
// not cause a renegotiation.
void describe(const QorNdiAudioFrame& frame, GstAudioInfo* info) {
  gst_audio_info_init(info);
  gst_audio_info_set_format(info, GST_AUDIO_FORMAT_S16LE, frame.sampleRate, frame.channels, nullptr);
}

// Builds fixed caps that the caller owns. The channel mask is the library's fallback for the
// count, front left and front right for two channels, since the frame's layout is not consulted.
GstCaps* capsOf(const GstAudioInfo& info) {
  const gint channels = GST_AUDIO_INFO_CHANNELS(&info);
  return gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
      GST_AUDIO_INFO_LAYOUT(&info) == GST_AUDIO_LAYOUT_NON_INTERLEAVED ? "non-interleaved" : "interleaved", "rate",
      G_TYPE_INT, GST_AUDIO_INFO_RATE(&info), "channels", G_TYPE_INT, channels, "channel-mask", GST_TYPE_BITMASK,
      gst_audio_channel_get_fallback_mask(channels), nullptr);
}

// The held frame's samples come either from the runtime or from g_malloc0 in start, and each must
// go back to its own allocator. Clearing the frame afterwards makes a second call return at once.
// Runtime frames need the receiver, so this must run before it is destroyed.
void releaseHeld(ZEMNdiAudioSrc* src) {
  if (!src->heldFrame.data) return;
  if (src->heldFromRuntime) {
    src->common.runtime->recv_free_audio_v2(src->receiver, &src->heldFrame);
  } else {
    g_free(src->heldFrame.data);
  }
  src->heldFrame = QorNdiAudioFrame{};
  src->heldFromRuntime = FALSE;
}

// Takes over the frame: the caller must not free it afterwards. The previous frame is released
// first, so at most one is held and references to its samples end here.
void hold(ZEMNdiAudioSrc* src, const QorNdiAudioFrame& frame, gboolean fromRuntime) {
  releaseHeld(src);
  src->heldFrame = frame;
  src->heldFromRuntime = fromRuntime;
}

// Returns an unusable frame to the runtime straight away, because it never becomes heldFrame and
// releaseHeld would not see it.
void refuse(ZEMNdiAudioSrc* src, const QorNdiAudioFrame& frame) {
  ++src->refusedFrames;
  GST_WARNING_OBJECT(src, "Refused NDI audio frame [%" G_GINT64_FORMAT "]: rate %d, channels %d, samples %d",
                     src->refusedFrames, frame.sampleRate, frame.channels, frame.samples);
  src->common.runtime->recv_free_audio_v2(src->receiver, &frame);
}

// Brings the stream position back to its beginning. A frameCount of 0 makes the next fill take its
// first times, block size and latency afresh, and an invalid latency sends latency queries to the
// base class. The accumulation memory stays allocated; only its fill level is cleared.
// refusedFrames is left alone, as start resets it.
void resetCounters(ZEMNdiAudioSrc* src) {
  src->firstTimecode = src->firstTimestamp = GST_CLOCK_TIME_NONE;
  src->firstReceivedTime = GST_CLOCK_TIME_NONE;
  src->latency = GST_CLOCK_TIME_NONE;
  src->frameCount = 0;
  src->bufferCount = 0;
  src->runningTotal = 0;
  src->accumulatedBytes = 0;
  src->reconfigure = FALSE;
}

void zem_ndi_audio_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  ZEMNdiAudioSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndiaudiosrc_set_property");
  if (ndiutil_set_property(object, &src->common, id, value)) return;
  if (id == PROP_TIMESTAMP_MODE) {
    src->common.timestampMode = g_value_get_enum(value);
    GST_DEBUG_OBJECT(src, "timestamp mode set to [%i]", src->common.timestampMode);
    // The latency answer depends on the mode, with a minimum of 0 for timecode, so the pipeline is
    // told to ask again.
    gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void zem_ndi_audio_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  ZEMNdiAudioSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndiaudiosrc_get_property");
  if (ndiutil_get_property(&src->common, id, value)) return;
  if (id == PROP_TIMESTAMP_MODE) {
    g_value_set_enum(value, src->common.timestampMode);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

}  // namespace

// The macro declares the class and instance init functions static at file scope, so their
// definitions stand outside the unnamed namespace. It also supplies the parent class pointer that
// finalize and query chain to.
G_DEFINE_TYPE(ZEMNdiAudioSrc, zem_ndi_audio_src, GST_TYPE_PUSH_SRC)

namespace {

// The receiver must be gone by now, which stop sees to, because the shared cleanup destroys and
// unloads the runtime that owns it.
void zem_ndi_audio_src_finalize(GObject* object) {
  ZEMNdiAudioSrc* src = self(object);
  GST_DEBUG_OBJECT(src, "process gst_ndiaudiosrc_finalize");
  ndiutil_finalize_common(&src->common);
  g_free(src->accumulation);
  src->accumulation = nullptr;
  g_mutex_clear(&src->lock);
  g_mutex_clear(&src->infoLock);
  // Last, because the parent frees the instance itself.
  G_OBJECT_CLASS(zem_ndi_audio_src_parent_class)->finalize(object);
}

// Between start and stop the answer is the single current format; otherwise it is the whole
// template range. The caller owns the returned caps in both cases.
GstCaps* gst_ndiaudiosrc_get_caps(GstBaseSrc* base, GstCaps* filter) {
  ZEMNdiAudioSrc* src = self(base);
  GST_DEBUG_OBJECT(src, "filter caps are %p", static_cast<void*>(filter));
  GstCaps* caps = nullptr;
  // Uses infoLock and not lock: create holds lock while it negotiates, and a caps query arriving
  // from the peer during that time would otherwise block on it.
  g_mutex_lock(&src->infoLock);
  if (src->started) caps = capsOf(src->audioInfo);
  g_mutex_unlock(&src->infoLock);
  if (caps) {
    GST_DEBUG_OBJECT(src, "Caps fixed %p", static_cast<void*>(caps));
    return caps;
  }
  caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  GST_DEBUG_OBJECT(src, "Template caps %p", static_cast<void*>(caps));
  return caps;
}

// Fails when the sender cannot be reached, but not when it is merely silent: then a made-up frame
// of silence supplies the format. On success the receiver, heldFrame, blockSize and audioInfo are
// all set, as fill and create expect.
gboolean gst_ndiaudiosrc_start(GstBaseSrc* base) {
  ZEMNdiAudioSrc* src = self(base);
  const NDIlib_v4* ndi = src->common.runtime;
  src->settings = QorNdiRecvSettings{};
  src->settings.colorFormat = 0;
  src->settings.bandwidth = QOR_NDI_BANDWIDTH_AUDIO_ONLY;
  src->settings.allowVideoFields = false;
  src->settings.name = src->common.receiverNdiName ? src->common.receiverNdiName : "audio_receiver";
  if (!ndiutil_connect_receiver(GST_ELEMENT(src), &src->common, &src->settings, &src->receiver)) return FALSE;

  resetCounters(src);
  src->refusedFrames = 0;
  const auto waitStart = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(src->common.timeoutMs);
  QorNdiAudioFrame frame{};
  gboolean received = FALSE;
  // The body runs at least once, so a timeout of 0 still polls for a frame. Each capture may
  // itself wait the full timeout: with 5000 ms, a refused frame at 4900 ms starts another wait
  // that can end near 9900 ms.
  do {
    if (ndi->recv_capture_v2(src->receiver, nullptr, &frame, nullptr, src->common.timeoutMs) == QOR_NDI_FRAME_AUDIO) {
      if (usable(frame)) {
        received = TRUE;
        break;
      }
      refuse(src, frame);
    }
  } while (std::chrono::steady_clock::now() - waitStart < limit);
  if (!received) {
    // No sound from the sender yet: silence in the most common format.
    frame = QorNdiAudioFrame{};
    frame.sampleRate = 48000;
    frame.channels = 2;
    frame.samples = kBlockSamples;
    frame.timecode = QOR_NDI_TIME_NONE;
    // Planar float samples: 2000 samples of 4 bytes make the stride of 8000 bytes per channel, and
    // two channels make 16000.
    frame.data = static_cast<float*>(g_malloc0(16000));
    frame.channelStride = 8000;
    frame.timestamp = 0;
  }
  // The flag records who must free the samples. This frame serves for its format: fill captures
  // before it gathers, and a block that falls back on the held frame is written as silence.
  hold(src, frame, received);
  src->blockSize = guint64(src->heldFrame.channels) * kBlockBytesPerChannel;
  g_mutex_lock(&src->infoLock);
  // The format is written before started is set, both under infoLock, so get-caps never reports a
  // format from before this start.
  describe(src->heldFrame, &src->audioInfo);
  src->started = TRUE;
  g_mutex_unlock(&src->infoLock);
  return TRUE;
}

gboolean gst_ndiaudiosrc_stop(GstBaseSrc* base) {
  ZEMNdiAudioSrc* src = self(base);
  GST_DEBUG_OBJECT(src, "gst_ndiaudiosrc_stop...");
  if (src->receiver) {
    src->common.runtime->recv_get_performance(src->receiver, &src->total, &src->dropped);
    GST_LOG_OBJECT(src, "Statistics: frames dropped [%" G_GINT64_FORMAT "] on [%" G_GINT64_FORMAT "] frames",
                   src->dropped.audioFrames, src->total.audioFrames);
    // Must come before recv_destroy, since a runtime frame is freed through its receiver.
    releaseHeld(src);
    src->common.runtime->recv_destroy(src->receiver);
    src->receiver = nullptr;
  }
  g_mutex_lock(&src->infoLock);
  src->started = FALSE;
  g_mutex_unlock(&src->infoLock);
  // A new start begins with nothing gathered and no format change pending.
  resetCounters(src);
  return TRUE;
}

// Gathers frames until a block is complete, then writes and stamps it. One missing, refused or
// differently formatted frame silences the whole block, including good samples gathered before it.
// For instance, 6400 stereo bytes followed by an empty capture give 8000 bytes of zeros.
GstFlowReturn gst_ndiaudiosrc_fill(ZEMNdiAudioSrc* src, GstBuffer* buffer) {
  const NDIlib_v4* ndi = src->common.runtime;
  gboolean silence = FALSE;
  while (src->accumulatedBytes < src->blockSize) {
    QorNdiAudioFrame frame{};
    // A timeout of 0 polls without waiting. The pace comes from the base class, which holds each
    // buffer until the start time given by get_times.
    if (ndi->recv_capture_v2(src->receiver, nullptr, &frame, nullptr, 0) != QOR_NDI_FRAME_AUDIO) {
      // The loop goes on with the frame already held. Its length still counts towards the block,
      // so the loop ends even if nothing arrives.
      silence = TRUE;
    } else if (!usable(frame)) {
      refuse(src, frame);
      silence = TRUE;
    } else {
      GstAudioInfo info;
      describe(frame, &info);
      if (!gst_audio_info_is_equal(&info, &src->audioInfo)) {
        g_mutex_lock(&src->lock);
        src->pendingAudioInfo = info;
        src->pendingFrame = frame;
        src->pendingFrame.data = nullptr;
        src->pendingFrame.metadata = nullptr;
        // Only a request: the output buffer was already allocated for the old format, so this
        // block is finished as silence and the next create does the change.
        src->reconfigure = TRUE;
        g_mutex_unlock(&src->lock);
        silence = TRUE;
      }
      hold(src, frame, TRUE);
    }
    const QorNdiAudioFrame& used = src->heldFrame;

    const GstClockTime timestamp = ndiutil_ndi_time(used.timestamp);
    const GstClockTime timecode = ndiutil_ndi_time(used.timecode);
    const GstClockTime running = ndiutil_running_time(GST_ELEMENT(src));
    const GstClockTime now = GstClockTime(g_get_real_time()) * GST_USECOND;
    // Runs once per start. The running time taken here is the origin of all later block times.
    if (src->frameCount == 0) {
      src->firstTimestamp = timestamp;
      src->firstTimecode = timecode;
      src->firstReceivedTime = running;
      GST_DEBUG_OBJECT(src,
                       "NDI first frame timecode %" GST_TIME_FORMAT ", timestamp %" GST_TIME_FORMAT
                       ", receivedtime %" GST_TIME_FORMAT,
                       GST_TIME_ARGS(timecode), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(running));
      GST_DEBUG_OBJECT(src, "Audio information: sample_rate [%ix], number of channels=[%i]", used.sampleRate,
                       used.channels);
      src->blockSize = guint64(used.channels) * kBlockBytesPerChannel;
      gst_base_src_set_blocksize(GST_BASE_SRC(src), guint(src->blockSize));
      // The latency is the length of one NDI frame: 1600 samples at 48000 Hz give 33333333 ns.
      src->latency = gst_util_uint64_scale(GST_SECOND, guint64(used.samples), guint64(used.sampleRate));
      gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
    }

    const guint64 bytes = guint64(used.samples) * guint64(used.channels) * 2;
    // Grows to exactly what is needed. With 6400 bytes gathered, a frame of 19200 needs 25600,
    // which exceeds the initial 20000.
    if (src->accumulatedBytes + bytes > src->accumulationCapacity) {
      GST_ELEMENT_WARNING(src, STREAM, NOT_IMPLEMENTED, ("Cumulative audio buffer overflow"), (nullptr));
      const guint64 capacity = src->accumulatedBytes + bytes;
      auto* grown = static_cast<guint8*>(g_try_malloc(capacity));
      if (!grown) {
        GST_ELEMENT_ERROR(src, STREAM, NOT_IMPLEMENTED, ("Cumulative audio buffer overflow : cannot reallocate"),
                          (nullptr));
        return GST_FLOW_ERROR;
      }
      // The start of the current block is already in the old memory and must be carried over
      // before that is freed.
      std::memcpy(grown, src->accumulation, src->accumulatedBytes);
      g_free(src->accumulation);
      src->accumulation = grown;
      src->accumulationCapacity = capacity;
    }
    QorNdiAudioInterleaved16 interleaved{};
    interleaved.referenceLevel = 0;
    interleaved.data = reinterpret_cast<int16_t*>(src->accumulation + src->accumulatedBytes);
    // Converts planar float to interleaved 16-bit directly behind the samples gathered so far. The
    // capacity check above must come first, as the runtime is given no limit.
    ndi->util_audio_to_interleaved_16s_v2(&used, &interleaved);
    src->accumulatedBytes += bytes;

    GST_DEBUG_OBJECT(src, "NDI audio frame info: Freq [%ix], channels=[%i], Samples/[%i], buffer size [%i] bytes",
                     used.sampleRate, used.channels, used.samples, int(bytes));
    GST_DEBUG_OBJECT(src,
                     "NDI frame [%" G_GINT64_FORMAT "]: received time %" GST_TIME_FORMAT ", timestamp %" GST_TIME_FORMAT
                     ", timecode %" GST_TIME_FORMAT ", system now %" GST_TIME_FORMAT,
                     src->frameCount, GST_TIME_ARGS(running), GST_TIME_ARGS(timestamp), GST_TIME_ARGS(timecode),
                     GST_TIME_ARGS(now));
    ndi->recv_get_performance(src->receiver, &src->total, &src->dropped);
    ndi->recv_get_queue(src->receiver, &src->queue);
    if (src->dropped.audioFrames > 0) {
      GST_DEBUG_OBJECT(src,
                       "Statistics: dropped frame [%" G_GINT64_FORMAT "] on [%" G_GINT64_FORMAT
                       "] frames. Frames in the queue [%i]",
                       src->dropped.audioFrames, src->total.audioFrames, src->queue.audioFrames);
    }
    if (src->accumulatedBytes < src->blockSize) {
      GST_DEBUG_OBJECT(src, "received less data than the buffer size. read next NDI frame...");
    }
    ++src->frameCount;
  }

  // Rounded down to whole nanoseconds: 2000 samples at 48000 Hz give 41666666.
  const GstClockTime duration =
      gst_util_uint64_scale(GST_SECOND, kBlockSamples, guint64(GST_AUDIO_INFO_RATE(&src->audioInfo)));
  // Blocks follow each other from the first frame's running time. The
  // sender's own clock (timecode, timestamp) may read hours ahead of the
  // pipeline, where a live source would wait for it, so each mode starts
  // its blocks from the pipeline time of the first frame.
  const gint mode = src->common.timestampMode;
  // Stays invalid when the element had no clock at the first frame; get_times then gives the base
  // class nothing to wait for.
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  if ((mode == ZEM_NDI_TIMESTAMP_RECEIVED_TIME || mode == ZEM_NDI_TIMESTAMP_TIMECODE ||
       mode == ZEM_NDI_TIMESTAMP_TIMESTAMP) &&
      GST_CLOCK_TIME_IS_VALID(src->firstReceivedTime)) {
    pts = src->firstReceivedTime + src->runningTotal;
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = duration;
  // Offsets count blocks, not samples, so start and end are the same number.
  GST_BUFFER_OFFSET(buffer) = guint64(src->bufferCount);
  GST_BUFFER_OFFSET_END(buffer) = guint64(src->bufferCount);

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  // Tested before the size, because the first frame may have changed blockSize after this buffer
  // was allocated. Silence fills whatever size the buffer has.
  if (silence) {
    std::memset(map.data, 0, map.size);
  } else if (map.size != src->blockSize) {
    GST_DEBUG_OBJECT(src, "NON EQUAL %lu, %zu", static_cast<unsigned long>(map.size), size_t(src->blockSize));
    gst_buffer_unmap(buffer, &map);
    return GST_FLOW_ERROR;
  } else {
    std::memcpy(map.data, src->accumulation, src->blockSize);
  }
  gst_buffer_unmap(buffer, &map);

  if (silence) {
    // Discards everything gathered, including placeholder bytes from a reused frame, so they
    // cannot sound in the next block.
    src->accumulatedBytes = 0;
  } else {
    // Moves the rest to the front for the next block. Two stereo frames of 1600 samples give 12800
    // bytes: 8000 go out and 4800 move. The ranges overlap when more than a block remains, hence
    // memmove.
    std::memmove(src->accumulation, src->accumulation + src->blockSize, src->accumulatedBytes - src->blockSize);
    src->accumulatedBytes -= src->blockSize;
  }
  GST_DEBUG_OBJECT(src, "Buffer [%" G_GINT64_FORMAT "] PTS %" GST_TIME_FORMAT ", Duration %" GST_TIME_FORMAT,
                   src->bufferCount, GST_TIME_ARGS(pts), GST_TIME_ARGS(duration));
  // Silent blocks advance the time too, so timestamps stay continuous across gaps.
  src->runningTotal += duration;
  ++src->bufferCount;
  return GST_FLOW_OK;
}

gboolean gst_ndiaudiosrc_update_caps(GstBaseSrc* base, GstCaps* caps) {
  return ndiutil_update_caps(base, caps, GST_CAT_DEFAULT);
}

void gst_ndiaudiosrc_get_times(GstBaseSrc* base, GstBuffer* buffer, GstClockTime* start, GstClockTime* end) {
  ndiutil_get_times(base, buffer, start, end);
}

// Runs on the streaming thread. A pending format change must be settled before the allocation,
// since it alters the block size.
GstFlowReturn gst_ndiaudiosrc_create(GstPushSrc* push, GstBuffer** out) {
  ZEMNdiAudioSrc* src = self(push);
  GstBaseSrc* base = GST_BASE_SRC(push);
  g_mutex_lock(&src->lock);
  if (src->reconfigure) {
    GST_DEBUG_OBJECT(src, "Reconfiguring");
    src->reconfigure = FALSE;
    // Negotiated from this streaming thread, without pausing the element:
    // the new caps reach the peer before the first block of the new format.
    GstCaps* caps = capsOf(src->pendingAudioInfo);
    if (caps) {
      const GstAudioInfo previous = src->audioInfo;
      g_mutex_lock(&src->infoLock);
      // Set before negotiating, so that a caps query made by the peer during negotiation is
      // already answered with the new format.
      src->audioInfo = src->pendingAudioInfo;
      g_mutex_unlock(&src->infoLock);
      const gboolean taken = gst_ndiaudiosrc_update_caps(base, caps);
      gst_caps_unref(caps);
      if (!taken) {
        g_mutex_lock(&src->infoLock);
        // The peer did not take the caps, so get-caps must report the old format again. The
        // request is already cleared; another differing frame would raise it anew.
        src->audioInfo = previous;
        g_mutex_unlock(&src->infoLock);
        g_mutex_unlock(&src->lock);
        return GST_FLOW_NOT_NEGOTIATED;
      }
      // No bytes of the old format are left over, because fill ended the block that saw the change
      // as silence and emptied the accumulation. From stereo to mono the block shrinks from 8000
      // to 4000 bytes.
      src->blockSize = guint64(src->pendingFrame.channels) * kBlockBytesPerChannel;
      gst_base_src_set_blocksize(base, guint(src->blockSize));
      src->latency =
          gst_util_uint64_scale(GST_SECOND, guint64(src->pendingFrame.samples), guint64(src->pendingFrame.sampleRate));
      gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
    }
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, src->blockSize, nullptr);
  g_mutex_unlock(&src->lock);
  if (!buffer) return GST_FLOW_ERROR;
  // The buffer's ownership passes on here: it is handed out on success and released on failure.
  return ndiutil_deliver(buffer, gst_ndiaudiosrc_fill(src, buffer), out);
}

// The shared code declines other query types, and latency queries before the first frame; those go
// to the base class.
gboolean gst_ndiaudiosrc_query(GstBaseSrc* base, GstQuery* query) {
  ZEMNdiAudioSrc* src = self(base);
  if (ndiutil_answer_latency(base, query, src->latency, src->common.timestampMode, GST_CAT_DEFAULT)) return TRUE;
  return GST_BASE_SRC_CLASS(zem_ndi_audio_src_parent_class)->query(base, query);
}

gboolean plugin_init(GstPlugin* plugin) {
  // Rank none keeps automatic element selection from choosing this source; it has to be created by
  // name.
  return gst_element_register(plugin, "zemndiaudiosrc", GST_RANK_NONE, ZEM_TYPE_NDI_AUDIO_SRC);
}

}  // namespace

static void zem_ndi_audio_src_class_init(ZEMNdiAudioSrcClass* klass) {
  GST_DEBUG_CATEGORY_INIT(zemndiaudiosrc_debug, "zemndiaudiosrc", 0, "Plenar NDI audio src");
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = zem_ndi_audio_src_set_property;
  objectClass->get_property = zem_ndi_audio_src_get_property;
  objectClass->finalize = zem_ndi_audio_src_finalize;
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_NDI_NAME,
                           "Sender NDI name (case sensitive) in the following format: MACHINE_NAME (NDI_SOURCE_NAME)");
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_RECEIVER_NDI_NAME, nullptr);
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_CONNECT_TIMEOUT, nullptr);
  ndiutil_install_property(objectClass, ZEM_NDI_PROP_TIMEOUT, nullptr);
  g_object_class_install_property(
      objectClass, PROP_TIMESTAMP_MODE,
      g_param_spec_enum("timestamp-mode", "timestamp-mode", "timestamp-mode", ndiutil_timestamp_mode_type(TRUE), 1,
                        GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  GstElementClass* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, &srcTemplate);
  gst_element_class_set_static_metadata(elementClass, "An NDI audio source plugin", "src/NDI",
                                        "Create a NDI audio source for a NDI stream", "KORR, <engine@korr.invalid>");

  GstBaseSrcClass* baseClass = GST_BASE_SRC_CLASS(klass);
  baseClass->get_caps = gst_ndiaudiosrc_get_caps;
  baseClass->start = gst_ndiaudiosrc_start;
  baseClass->stop = gst_ndiaudiosrc_stop;
  baseClass->get_times = gst_ndiaudiosrc_get_times;
  baseClass->query = gst_ndiaudiosrc_query;
  GST_PUSH_SRC_CLASS(klass)->create = gst_ndiaudiosrc_create;
}

static void zem_ndi_audio_src_init(ZEMNdiAudioSrc* src) {
  g_mutex_init(&src->lock);
  g_mutex_init(&src->infoLock);
  src->started = FALSE;
  src->receiver = nullptr;
  src->heldFrame = QorNdiAudioFrame{};
  src->heldFromRuntime = FALSE;
  src->refusedFrames = 0;
  src->pendingFrame = QorNdiAudioFrame{};
  gst_audio_info_init(&src->audioInfo);
  gst_audio_info_init(&src->pendingAudioInfo);
  resetCounters(src);
  src->blockSize = 0;
  src->accumulationCapacity = kInitialCapacity;
  // Allocated once per instance and kept across stop and start; finalize frees it.
  src->accumulation = static_cast<guint8*>(g_malloc(kInitialCapacity));
  // If the runtime cannot be loaded the element still exists, but its runtime pointer stays null
  // and start fails.
  ndiutil_init_common(GST_ELEMENT(src), &src->common, zemndiaudiosrc_debug, ZEM_NDI_TIMESTAMP_TIMECODE);
}

void gst_ndiaudiosrc_set_state(GstElement* element, GstState state, const char* stateName) {
  ndiutil_set_state(element, state, stateName, GST_CAT_DEFAULT);
}

// Calling this again is harmless: an already registered plug-in is reported as TRUE.
gboolean zem_ndi_audio_src_register_static(void) {
  return ndiutil_register_plugin("zemndiaudiosrc", "Zem ndi audio src", plugin_init);
}
