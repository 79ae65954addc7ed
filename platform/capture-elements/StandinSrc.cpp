#include "StandinSrc.h"

#include <gst/audio/audio.h>

#include <algorithm>
#include <cstring>

#include "qor/GstRef.h"

namespace korr::qor::platform::capture {

G_DEFINE_ABSTRACT_TYPE(QorStandinSrc, qor_standin_src, GST_TYPE_PUSH_SRC)

namespace {

QorStandinSrc* standin(gpointer object) { return reinterpret_cast<QorStandinSrc*>(object); }
QorStandinSrcClass* standinClass(gpointer object) {
  return reinterpret_cast<QorStandinSrcClass*>(G_OBJECT_GET_CLASS(object));
}

void standinFinalize(GObject* object) {
  g_mutex_clear(&standin(object)->lock);
  G_OBJECT_CLASS(qor_standin_src_parent_class)->finalize(object);
}

void releasePictures(QorStandinSrc* self) {
  if (self->block) gst_memory_unref(self->block);
  self->block = nullptr;
  for (guint i = 0; i < self->pictureCount; ++i) gst_memory_unref(self->pictures[i]);
  self->pictureCount = 0;
}

void releaseMedia(QorStandinSrc* self) {
  gst_clear_caps(&self->caps);
  releasePictures(self);
}

gboolean standinStart(GstBaseSrc* base) {
  auto* self = standin(base);
  releaseMedia(self);
  self->caps = standinClass(self)->prepare(self);
  if (!self->caps) return FALSE;
  self->produced = 0;
  self->origin = GST_CLOCK_TIME_NONE;
  return TRUE;
}

// The frame rate nearest to what a capture delivers when nothing asks for
// more or less; the caps then settle on it. What downstream prefers comes
// first, in the fields' order of the capture's own caps.
GstCaps* standinFixate(GstBaseSrc* base, GstCaps* caps) {
  auto* self = standin(base);
  if (self->caps) {
    GstCaps* ordered = gst_caps_intersect_full(self->caps, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = ordered;
  }
  caps = gst_caps_make_writable(caps);
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* structure = gst_caps_get_structure(caps, i);
    if (gst_structure_has_field(structure, "framerate"))
      gst_structure_fixate_field_nearest_fraction(structure, "framerate", 30, 1);
  }
  return GST_BASE_SRC_CLASS(qor_standin_src_parent_class)->fixate(base, caps);
}

// The negotiated caps decide the buffer and the pace; the background is
// written here, once, and serves until the next negotiation.
gboolean standinSetCaps(GstBaseSrc* base, GstCaps* caps) {
  auto* self = standin(base);
  gsize size = 0;
  guint8 fill = 0;
  gint periodNum = 0, periodDen = 1;
  GstVideoInfo video;
  gst_video_info_init(&video);
  GstAudioInfo audio;
  if (gst_video_info_from_caps(&video, caps) && GST_VIDEO_INFO_FPS_N(&video) > 0) {
    size = GST_VIDEO_INFO_SIZE(&video);
    fill = 0x40;
    periodNum = GST_VIDEO_INFO_FPS_D(&video);
    periodDen = GST_VIDEO_INFO_FPS_N(&video);
  } else if (gst_audio_info_from_caps(&audio, caps) && GST_AUDIO_INFO_RATE(&audio) >= 100) {
    const gint frames = GST_AUDIO_INFO_RATE(&audio) / 100;
    size = static_cast<gsize>(frames) * GST_AUDIO_INFO_BPF(&audio);
    periodNum = 1;
    periodDen = 100;
  }
  if (size == 0) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Unusable stand-in caps"), ("%" GST_PTR_FORMAT, caps));
    return FALSE;
  }
  GstMemory* block = gst_allocator_alloc(nullptr, size, nullptr);
  GstMapInfo map;
  if (gst_memory_map(block, &map, GST_MAP_WRITE)) {
    std::memset(map.data, fill, map.size);
    gst_memory_unmap(block, &map);
  }
  g_mutex_lock(&self->lock);
  releasePictures(self);
  self->block = block;
  self->video = video;
  self->periodNum = periodNum;
  self->periodDen = periodDen;
  // A new rate starts its own schedule.
  self->origin = GST_CLOCK_TIME_NONE;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean standinStop(GstBaseSrc* base) {
  releaseMedia(standin(base));
  return TRUE;
}

GstCaps* standinGetCaps(GstBaseSrc* base, GstCaps* filter) {
  auto* self = standin(base);
  auto caps = self->caps ? gst::retain(self->caps) : gst::adopt(gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base)));
  if (filter) caps = gst::adopt(gst_caps_intersect_full(filter, caps.get(), GST_CAPS_INTERSECT_FIRST));
  return caps.release();
}

gboolean standinUnlock(GstBaseSrc* base) {
  auto* self = standin(base);
  g_mutex_lock(&self->lock);
  self->flushing = TRUE;
  if (self->waiting) gst_clock_id_unschedule(self->waiting);
  g_mutex_unlock(&self->lock);
  return TRUE;
}

gboolean standinUnlockStop(GstBaseSrc* base) {
  auto* self = standin(base);
  g_mutex_lock(&self->lock);
  self->flushing = FALSE;
  g_mutex_unlock(&self->lock);
  return TRUE;
}

// The square of a screen picture that changes from one picture to the next.
constexpr gint kChangingSquare = 32;

// A picture of the screen: a copy of the background that downstream no
// longer holds (only this element does), or a new one while fewer are in
// flight than kept, with the changing square written anew. When every kept
// picture is still held downstream, the background goes out unchanged.
GstMemory* nextScreenPicture(QorStandinSrc* self) {
  GstMemory* picture = nullptr;
  for (guint i = 0; i < self->pictureCount && !picture; ++i)
    if (GST_MINI_OBJECT_REFCOUNT_VALUE(self->pictures[i]) == 1) picture = self->pictures[i];
  if (!picture && self->pictureCount < kScreenPictures) {
    picture = gst_memory_copy(self->block, 0, -1);
    if (picture) self->pictures[self->pictureCount++] = picture;
  }
  if (!picture) return gst_memory_ref(self->block);
  GstMapInfo map;
  if (gst_memory_map(picture, &map, GST_MAP_WRITE)) {
    const GstVideoInfo& video = self->video;
    const gint side = std::min({kChangingSquare, GST_VIDEO_INFO_WIDTH(&video), GST_VIDEO_INFO_HEIGHT(&video)});
    const gint pixel = GST_VIDEO_INFO_COMP_PSTRIDE(&video, 0);
    for (gint row = 0; row < side; ++row) {
      guint8* line = map.data + GST_VIDEO_INFO_PLANE_OFFSET(&video, 0) + row * GST_VIDEO_INFO_PLANE_STRIDE(&video, 0);
      for (gint at = 0; at < side * pixel; ++at) {
        // xorshift: cheap, and nothing an encoder can predict
        self->noise ^= self->noise << 13;
        self->noise ^= self->noise >> 17;
        self->noise ^= self->noise << 5;
        line[at] = static_cast<guint8>(self->noise);
      }
    }
    gst_memory_unmap(picture, &map);
  }
  return gst_memory_ref(picture);
}

// Running time of a slot of the current schedule.
GstClockTime slotTime(const QorStandinSrc* self, guint64 slot) {
  return self->origin + gst_util_uint64_scale(slot, GST_SECOND * static_cast<guint64>(self->periodNum),
                                              static_cast<guint64>(self->periodDen));
}

// How late a screen's picture may still be handed out. A capture whose
// thread a busy machine held up for a moment catches up, each picture
// stamped with its own time, so that it still delivers the rate asked; one
// held up longer, or that cannot keep up at all, stays no more than this
// behind, the pictures it missed gone.
constexpr GstClockTime kScreenKeeps = 250 * GST_MSECOND;

GstFlowReturn standinCreate(GstPushSrc* src, GstBuffer** out) {
  auto* self = standin(src);
  // A live source runs while its pipeline plays, under the pipeline's clock;
  // alone it keeps time by the system clock.
  gst::Ref<GstClock> clock = gst::adopt(gst_element_get_clock(GST_ELEMENT(src)));
  if (!clock) clock = gst::adopt(gst_system_clock_obtain());
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
  auto runningTime = [&] {
    const GstClockTime now = gst_clock_get_time(clock.get());
    return now > base ? now - base : 0;
  };

  g_mutex_lock(&self->lock);
  if (!self->block) {
    g_mutex_unlock(&self->lock);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  GstClockTime now = runningTime();
  if (!GST_CLOCK_TIME_IS_VALID(self->origin)) {
    self->origin = now;
    self->slot = 0;
  }
  const gboolean screen = standinClass(self)->screen;
  if (screen && now > slotTime(self, self->slot) + kScreenKeeps)
    self->slot = gst_util_uint64_scale(now - self->origin, static_cast<guint64>(self->periodDen),
                                       GST_SECOND * static_cast<guint64>(self->periodNum));
  // A capture delivers at its own pace: wait for this buffer's moment.
  const GstClockTime due = slotTime(self, self->slot);
  while (!self->flushing && now < due) {
    GstClockID wait = gst_clock_new_single_shot_id(clock.get(), base + due);
    self->waiting = wait;
    g_mutex_unlock(&self->lock);
    gst_clock_id_wait(wait, nullptr);
    g_mutex_lock(&self->lock);
    self->waiting = nullptr;
    gst_clock_id_unref(wait);
    now = runningTime();
  }
  if (self->flushing) {
    g_mutex_unlock(&self->lock);
    return GST_FLOW_FLUSHING;
  }
  const GstClockTime next = slotTime(self, ++self->slot);
  GstBuffer* buffer = gst_buffer_new();
  gst_buffer_append_memory(buffer, screen ? nextScreenPicture(self) : gst_memory_ref(self->block));
  GST_BUFFER_PTS(buffer) = due;
  GST_BUFFER_DURATION(buffer) = next - due;
  GST_BUFFER_OFFSET(buffer) = self->produced++;
  g_mutex_unlock(&self->lock);
  *out = buffer;
  return GST_FLOW_OK;
}

}  // namespace

void qor_standin_src_class_init(QorStandinSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = standinFinalize;
  auto* baseClass = GST_BASE_SRC_CLASS(klass);
  baseClass->start = standinStart;
  baseClass->stop = standinStop;
  baseClass->get_caps = standinGetCaps;
  baseClass->fixate = standinFixate;
  baseClass->set_caps = standinSetCaps;
  baseClass->unlock = standinUnlock;
  baseClass->unlock_stop = standinUnlockStop;
  GST_PUSH_SRC_CLASS(klass)->create = standinCreate;
}

void qor_standin_src_init(QorStandinSrc* self) {
  g_mutex_init(&self->lock);
  self->origin = GST_CLOCK_TIME_NONE;
  self->noise = 0x9E3779B9u;
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
}  // namespace korr::qor::platform::capture
