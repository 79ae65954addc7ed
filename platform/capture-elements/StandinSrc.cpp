#include <gst/audio/audio.h>
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "QorCaptureElements.h"
#include "StandinDevices.h"
#include "qor/GstRef.h"
#include "qor/platform/WindowsServices.h"

namespace korr::qor::platform {
namespace {

constexpr const char* kPrepareFailed = "Failed to prepare capture object with given configuration, monitor-index: %d";

// How many pictures a screen keeps in flight at most; past them it hands out
// its background again.
constexpr guint kScreenPictures = 8;

// Shared part of every stand-in: a live push source that hands out
// pre-filled memory at the negotiated rate, paced by the pipeline's clock and
// stamped with the running time its slot was due at. The background is
// written once per negotiation; a camera or sound input hands it out as it
// is, so a buffer costs no more than its header whatever its size. A screen
// changes a small square of it in every picture (what is on a screen moves,
// and an encoder then has something to code in every picture, not only in
// its key frames): its pictures are copies of the background that are used
// again once downstream has let go of them, so a picture costs the square.
struct QorStandinSrc {
  GstPushSrc parent;
  GMutex lock;
  gboolean flushing;
  GstClockID waiting;  // the clock wait in progress, for unlock
  // Buffer `slot` is due at origin + slot periods (running time); origin is
  // none until the first buffer of a negotiation.
  GstClockTime origin;
  guint64 slot;
  guint64 produced;
  gint periodNum;  // a period is periodNum / periodDen seconds
  gint periodDen;
  GstCaps* caps;
  GstMemory* block;  // the background
  GstVideoInfo video;
  GstMemory* pictures[kScreenPictures];
  guint pictureCount;
  guint32 noise;
};

struct QorStandinSrcClass {
  GstPushSrcClass parent;
  // The caps this configuration can produce (a screen offers a range of
  // frame rates), or nullptr after posting the error a real element would
  // post.
  GstCaps* (*prepare)(QorStandinSrc* self);
  // A screen capture's picture changes, and a screen that falls far behind
  // skips the pictures it missed. Cameras and sound inputs deliver what
  // their device buffered.
  gboolean screen;
};

G_DEFINE_ABSTRACT_TYPE(QorStandinSrc, qor_standin_src, GST_TYPE_PUSH_SRC)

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

// ---- what the stand-ins see of the machine

struct Size {
  gint width;
  gint height;
};

std::vector<Size> standinMonitors() {
  std::vector<Size> monitors;
  const char* configured = std::getenv(standin::kMonitorsVariable);
  std::string text = configured ? configured : "1920x1080";
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(from, comma - from);
    int width = 0, height = 0;
    if (std::sscanf(item.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0)
      monitors.push_back({width, height});
    from = comma + 1;
  }
  return monitors;
}

// The monitor (index -1 is the primary) or window to capture; false when
// there is no such capture target.
bool captureTarget(gint monitorIndex, guint64 windowHandle, Size& size) {
  if (windowHandle != 0) {
    auto& windows = windowServices();
    if (windows.windowProcessId(windowHandle) == 0) return false;
    auto rect = windows.windowRect(windowHandle);
    if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) return false;
    size = {static_cast<gint>(rect->right - rect->left), static_cast<gint>(rect->bottom - rect->top)};
    return true;
  }
  const auto monitors = standinMonitors();
  const gint index = monitorIndex == -1 ? 0 : monitorIndex;
  if (index < 0 || static_cast<size_t>(index) >= monitors.size()) return false;
  size = monitors[static_cast<size_t>(index)];
  return true;
}

// A camera's one mode.
GstCaps* cameraCaps(const char* format, Size size) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, size.width, "height",
                             G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION, 30, 1, "pixel-aspect-ratio",
                             GST_TYPE_FRACTION, 1, 1, nullptr);
}

// A screen capture takes whatever rate it is asked for, up to what the
// stand-in display refreshes at; 30 when nothing asks.
GstCaps* screenCaps(const char* format, Size size) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, size.width, "height",
                             G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT,
                             standin::kScreenMaxFramerate, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

GstCaps* soundCaps() {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "channel-mask", GST_TYPE_BITMASK,
                             G_GUINT64_CONSTANT(0x3), nullptr);
}

template <size_t N>
bool knownDevice(const gchar* wanted, const std::array<const char*, N>& known, const char* factory,
                 const char* property) {
  if (!wanted || !*wanted) return true;  // the default device
  for (const char* entry : known)
    if (std::strcmp(entry, wanted) == 0) return true;
  return standin::fixtureHasDevice(factory, property, wanted);
}

GstStaticPadTemplate videoTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate soundTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

void setMetadata(gpointer klass, GstStaticPadTemplate* pads, const char* longName, const char* kind) {
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, pads);
  gst_element_class_set_static_metadata(elementClass, longName, kind, "Stand-in capture source producing live media",
                                        "Corvant");
}

constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

// ---- d3d11screencapturesrc

GType d3d11CaptureApiType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {0, "DXGI Desktop Duplication", "dxgi"}, {1, "Windows Graphics Capture", "wgc"}, {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("QorStandinD3D11CaptureApi", values));
  }
  return type;
}

struct QorD3D11ScreenSrc {
  QorStandinSrc parent;
  gint monitorIndex;
  gboolean showCursor;
  gint captureApi;
  guint64 windowHandle;
};
struct QorD3D11ScreenSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorD3D11ScreenSrc, qor_d3d11_screen_src, qor_standin_src_get_type())

enum { D3D11_PROP_0, D3D11_PROP_MONITOR_INDEX, D3D11_PROP_SHOW_CURSOR, D3D11_PROP_CAPTURE_API, D3D11_PROP_WINDOW };

void d3d11Set(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorD3D11ScreenSrc*>(object);
  switch (id) {
    case D3D11_PROP_MONITOR_INDEX: self->monitorIndex = g_value_get_int(value); break;
    case D3D11_PROP_SHOW_CURSOR: self->showCursor = g_value_get_boolean(value); break;
    case D3D11_PROP_CAPTURE_API: self->captureApi = g_value_get_enum(value); break;
    case D3D11_PROP_WINDOW: self->windowHandle = g_value_get_uint64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void d3d11Get(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorD3D11ScreenSrc*>(object);
  switch (id) {
    case D3D11_PROP_MONITOR_INDEX: g_value_set_int(value, self->monitorIndex); break;
    case D3D11_PROP_SHOW_CURSOR: g_value_set_boolean(value, self->showCursor); break;
    case D3D11_PROP_CAPTURE_API: g_value_set_enum(value, self->captureApi); break;
    case D3D11_PROP_WINDOW: g_value_set_uint64(value, self->windowHandle); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GstCaps* d3d11Prepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorD3D11ScreenSrc*>(base);
  Size size{};
  if (!captureTarget(self->monitorIndex, self->windowHandle, size)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, (kPrepareFailed, self->monitorIndex),
                      ("window-handle %" G_GUINT64_FORMAT, self->windowHandle));
    return nullptr;
  }
  return screenCaps("BGRA", size);
}

void qor_d3d11_screen_src_class_init(QorD3D11ScreenSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = d3d11Set;
  objectClass->get_property = d3d11Get;
  g_object_class_install_property(objectClass, D3D11_PROP_MONITOR_INDEX,
                                  g_param_spec_int("monitor-index", "Monitor Index", "Monitor to capture, -1 primary",
                                                   G_MININT, G_MAXINT, -1, kReadWrite));
  g_object_class_install_property(
      objectClass, D3D11_PROP_SHOW_CURSOR,
      g_param_spec_boolean("show-cursor", "Show Cursor", "Draw the mouse cursor", FALSE, kReadWrite));
  g_object_class_install_property(
      objectClass, D3D11_PROP_CAPTURE_API,
      g_param_spec_enum("capture-api", "Capture API", "Capture API to use", d3d11CaptureApiType(), 0, kReadWrite));
  g_object_class_install_property(objectClass, D3D11_PROP_WINDOW,
                                  g_param_spec_uint64("window-handle", "Window Handle", "Window to capture, 0 none", 0,
                                                      G_MAXUINT64, 0, kReadWrite));
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = d3d11Prepare;
  reinterpret_cast<QorStandinSrcClass*>(klass)->screen = TRUE;
  setMetadata(klass, &videoTemplate, "Stand-in Direct3D 11 screen capture", "Source/Video");
}

void qor_d3d11_screen_src_init(QorD3D11ScreenSrc* self) { self->monitorIndex = -1; }

// ---- gdiscreencapsrc

struct QorGdiScreenSrc {
  QorStandinSrc parent;
  gint monitor;
  gboolean cursor;
  guint64 windowHandle;
};
struct QorGdiScreenSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorGdiScreenSrc, qor_gdi_screen_src, qor_standin_src_get_type())

enum { GDI_PROP_0, GDI_PROP_MONITOR, GDI_PROP_CURSOR, GDI_PROP_WINDOW };

void gdiSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorGdiScreenSrc*>(object);
  switch (id) {
    case GDI_PROP_MONITOR: self->monitor = g_value_get_int(value); break;
    case GDI_PROP_CURSOR: self->cursor = g_value_get_boolean(value); break;
    case GDI_PROP_WINDOW: self->windowHandle = g_value_get_uint64(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void gdiGet(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorGdiScreenSrc*>(object);
  switch (id) {
    case GDI_PROP_MONITOR: g_value_set_int(value, self->monitor); break;
    case GDI_PROP_CURSOR: g_value_set_boolean(value, self->cursor); break;
    case GDI_PROP_WINDOW: g_value_set_uint64(value, self->windowHandle); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GstCaps* gdiPrepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorGdiScreenSrc*>(base);
  Size size{};
  if (!captureTarget(self->monitor, self->windowHandle, size)) {
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, (kPrepareFailed, self->monitor),
                      ("window-handle %" G_GUINT64_FORMAT, self->windowHandle));
    return nullptr;
  }
  return screenCaps("BGR", size);
}

void qor_gdi_screen_src_class_init(QorGdiScreenSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = gdiSet;
  objectClass->get_property = gdiGet;
  g_object_class_install_property(
      objectClass, GDI_PROP_MONITOR,
      g_param_spec_int("monitor", "Monitor", "Monitor to capture, -1 primary", G_MININT, G_MAXINT, -1, kReadWrite));
  g_object_class_install_property(objectClass, GDI_PROP_CURSOR,
                                  g_param_spec_boolean("cursor", "Cursor", "Draw the mouse cursor", FALSE, kReadWrite));
  g_object_class_install_property(objectClass, GDI_PROP_WINDOW,
                                  g_param_spec_uint64("window-handle", "Window Handle", "Window to capture, 0 none", 0,
                                                      G_MAXUINT64, 0, kReadWrite));
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = gdiPrepare;
  reinterpret_cast<QorStandinSrcClass*>(klass)->screen = TRUE;
  setMetadata(klass, &videoTemplate, "Stand-in GDI screen capture", "Source/Video");
}

void qor_gdi_screen_src_init(QorGdiScreenSrc* self) { self->monitor = -1; }

// ---- ksvideosrc

struct QorKsVideoSrc {
  QorStandinSrc parent;
  gchar* devicePath;
  gboolean doStats;
};
struct QorKsVideoSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorKsVideoSrc, qor_ks_video_src, qor_standin_src_get_type())

enum { KS_PROP_0, KS_PROP_DEVICE_PATH, KS_PROP_DO_STATS };

void ksSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorKsVideoSrc*>(object);
  switch (id) {
    case KS_PROP_DEVICE_PATH:
      g_free(self->devicePath);
      self->devicePath = g_value_dup_string(value);
      break;
    case KS_PROP_DO_STATS: self->doStats = g_value_get_boolean(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void ksGet(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorKsVideoSrc*>(object);
  switch (id) {
    case KS_PROP_DEVICE_PATH: g_value_set_string(value, self->devicePath); break;
    case KS_PROP_DO_STATS: g_value_set_boolean(value, self->doStats); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void ksFinalize(GObject* object) {
  g_free(reinterpret_cast<QorKsVideoSrc*>(object)->devicePath);
  G_OBJECT_CLASS(qor_ks_video_src_parent_class)->finalize(object);
}

GstCaps* ksPrepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorKsVideoSrc*>(base);
  if (!knownDevice(self->devicePath, standin::kCameraDevicePaths, "ksvideosrc", "device-path")) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No video capture device found"),
                      ("device-path %s", self->devicePath));
    return nullptr;
  }
  return cameraCaps("YUY2", {1280, 720});
}

void qor_ks_video_src_class_init(QorKsVideoSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = ksSet;
  objectClass->get_property = ksGet;
  objectClass->finalize = ksFinalize;
  g_object_class_install_property(
      objectClass, KS_PROP_DEVICE_PATH,
      g_param_spec_string("device-path", "Device Path", "Path of the capture device", nullptr, kReadWrite));
  g_object_class_install_property(
      objectClass, KS_PROP_DO_STATS,
      g_param_spec_boolean("do-stats", "Do Stats", "Measure the frame rate", FALSE, kReadWrite));
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = ksPrepare;
  setMetadata(klass, &videoTemplate, "Stand-in Kernel Streaming video capture", "Source/Video");
}

void qor_ks_video_src_init(QorKsVideoSrc*) {}

// ---- wasapisrc

struct QorWasapiSrc {
  QorStandinSrc parent;
  gchar* device;
};
struct QorWasapiSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorWasapiSrc, qor_wasapi_src, qor_standin_src_get_type())

enum { WASAPI_PROP_0, WASAPI_PROP_DEVICE };

void wasapiSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapiSrc*>(object);
  if (id == WASAPI_PROP_DEVICE) {
    g_free(self->device);
    self->device = g_value_dup_string(value);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void wasapiGet(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapiSrc*>(object);
  if (id == WASAPI_PROP_DEVICE) g_value_set_string(value, self->device);
  else G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
}

void wasapiFinalize(GObject* object) {
  g_free(reinterpret_cast<QorWasapiSrc*>(object)->device);
  G_OBJECT_CLASS(qor_wasapi_src_parent_class)->finalize(object);
}

GstCaps* wasapiPrepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorWasapiSrc*>(base);
  if (!knownDevice(self->device, standin::kSoundDeviceIds, "wasapisrc", "device")) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Failed to open device"), ("device %s", self->device));
    return nullptr;
  }
  return soundCaps();
}

void qor_wasapi_src_class_init(QorWasapiSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = wasapiSet;
  objectClass->get_property = wasapiGet;
  objectClass->finalize = wasapiFinalize;
  g_object_class_install_property(
      objectClass, WASAPI_PROP_DEVICE,
      g_param_spec_string("device", "Device", "Id of the sound device, none for the default", nullptr, kReadWrite));
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = wasapiPrepare;
  setMetadata(klass, &soundTemplate, "Stand-in WASAPI sound capture", "Source/Audio");
}

void qor_wasapi_src_init(QorWasapiSrc*) {}

// ---- wasapi2src

GType loopbackModeType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{0, "Default", "default"},
                                        {1, "Include process tree", "include-process-tree"},
                                        {2, "Exclude process tree", "exclude-process-tree"},
                                        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("QorStandinLoopbackMode", values));
  }
  return type;
}

struct QorWasapi2Src {
  QorStandinSrc parent;
  gchar* device;
  gboolean loopback;
  gint loopbackMode;
  guint loopbackTargetPid;
};
struct QorWasapi2SrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorWasapi2Src, qor_wasapi2_src, qor_standin_src_get_type())

enum { WASAPI2_PROP_0, WASAPI2_PROP_DEVICE, WASAPI2_PROP_LOOPBACK, WASAPI2_PROP_MODE, WASAPI2_PROP_PID };

void wasapi2Set(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapi2Src*>(object);
  switch (id) {
    case WASAPI2_PROP_DEVICE:
      g_free(self->device);
      self->device = g_value_dup_string(value);
      break;
    case WASAPI2_PROP_LOOPBACK: self->loopback = g_value_get_boolean(value); break;
    case WASAPI2_PROP_MODE: self->loopbackMode = g_value_get_enum(value); break;
    case WASAPI2_PROP_PID: self->loopbackTargetPid = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void wasapi2Get(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapi2Src*>(object);
  switch (id) {
    case WASAPI2_PROP_DEVICE: g_value_set_string(value, self->device); break;
    case WASAPI2_PROP_LOOPBACK: g_value_set_boolean(value, self->loopback); break;
    case WASAPI2_PROP_MODE: g_value_set_enum(value, self->loopbackMode); break;
    case WASAPI2_PROP_PID: g_value_set_uint(value, self->loopbackTargetPid); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

GstCaps* wasapi2Prepare(QorStandinSrc*) { return soundCaps(); }

void wasapi2Finalize(GObject* object) {
  g_free(reinterpret_cast<QorWasapi2Src*>(object)->device);
  G_OBJECT_CLASS(qor_wasapi2_src_parent_class)->finalize(object);
}

void qor_wasapi2_src_class_init(QorWasapi2SrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = wasapi2Set;
  objectClass->get_property = wasapi2Get;
  objectClass->finalize = wasapi2Finalize;
  g_object_class_install_property(
      objectClass, WASAPI2_PROP_DEVICE,
      g_param_spec_string("device", "Device", "Id of the sound device, none for the default", nullptr, kReadWrite));
  g_object_class_install_property(
      objectClass, WASAPI2_PROP_LOOPBACK,
      g_param_spec_boolean("loopback", "Loopback", "Capture what the system plays", FALSE, kReadWrite));
  g_object_class_install_property(
      objectClass, WASAPI2_PROP_MODE,
      g_param_spec_enum("loopback-mode", "Loopback Mode", "Process-tree selection", loopbackModeType(), 0, kReadWrite));
  g_object_class_install_property(objectClass, WASAPI2_PROP_PID,
                                  g_param_spec_uint("loopback-target-pid", "Loopback Target PID",
                                                    "Root of the process tree", 0, G_MAXUINT, 0, kReadWrite));
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = wasapi2Prepare;
  setMetadata(klass, &soundTemplate, "Stand-in WASAPI2 sound capture", "Source/Audio");
}

void qor_wasapi2_src_init(QorWasapi2Src*) {}

}  // namespace

int registerCaptureElements() {
  static std::mutex registering;
  std::lock_guard lock(registering);
  const struct {
    const char* name;
    GType (*type)();
  } elements[] = {
      {"d3d11screencapturesrc", qor_d3d11_screen_src_get_type},
      {"gdiscreencapsrc", qor_gdi_screen_src_get_type},
      {"ksvideosrc", qor_ks_video_src_get_type},
      {"wasapisrc", qor_wasapi_src_get_type},
      {"wasapi2src", qor_wasapi2_src_get_type},
  };
  int registered = 0;
  for (const auto& element : elements) {
    if (gst::adopt(gst_element_factory_find(element.name))) continue;
    if (gst_element_register(nullptr, element.name, GST_RANK_NONE, element.type())) ++registered;
  }
  if (standin::registerStandinDeviceProvider()) ++registered;
  return registered;
}

}  // namespace korr::qor::platform
