/* A bin of videoscale and capsfilter that scales raw video down, keeping its
 * aspect ratio, until it fits a maximum size. The filter caps are set from
 * each caps event on the way in. */
#include "gstqorvideoscale.h"

#include <gst/video/video.h>

/* Limits caps on the way in. Properties are only stored in the instance; when a caps event reaches
   the sink ghost pad, the bounded size is worked out from them and written to the capsfilter, and
   the scaler gets its method and thread count. Only then does the event go on to the scaler, which
   has to negotiate an output that the filter accepts. Registration has to come first, since it
   makes the element available by name. */
GST_DEBUG_CATEGORY_STATIC(gst_qor_video_scale_debug);
#define GST_CAT_DEFAULT gst_qor_video_scale_debug

/* The four pointers are borrowed: the bin owns both children and the element owns its pads. All
   four stay NULL when a child could not be made. */
struct _GstQorVideoScale {
  GstBin parent;
  /* 0 means no limit on that side. */
  gint maxWidth;
  gint maxHeight;
  gint method;
  guint nThreads;
  GstPad *sinkPad;
  GstPad *srcPad;
  GstElement *scaler;
  GstElement *filter;
};

enum { PROP_0, PROP_MAX_WIDTH, PROP_MAX_HEIGHT, PROP_METHOD, PROP_N_THREADS };

/* The second entry admits raw video whose caps carry features other than plain system memory. */
#define QOR_VIDEO_SCALE_CAPS \
  GST_VIDEO_CAPS_MAKE(GST_VIDEO_FORMATS_ALL) "; " GST_VIDEO_CAPS_MAKE_WITH_FEATURES("ANY", GST_VIDEO_FORMATS_ALL)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(QOR_VIDEO_SCALE_CAPS));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(QOR_VIDEO_SCALE_CAPS));

#define GST_TYPE_QOR_VIDEO_SCALE_METHOD (gst_qor_video_scale_method_get_type())
static GType gst_qor_video_scale_method_get_type(void) {
  static GType type = 0;
  /* The numbers are handed unchanged to the "method" property of videoscale, so they must match
     its own enumeration. The table is static because GLib keeps the pointer, and the entry of
     NULLs ends it. */
  static const GEnumValue values[] = {
      {0, "Nearest Neighbour", "nearest-neighbour"},
      {1, "Bilinear (2-tap)", "bilinear"},
      {2, "4-tap Sinc", "4-tap"},
      {3, "Lanczos", "lanczos"},
      {4, "Bilinear (multi-tap)", "bilinear2"},
      {5, "Sinc (multi-tap)", "sinc"},
      {6, "Hermite (multi-tap)", "hermite"},
      {7, "Spline (multi-tap)", "spline"},
      {8, "Catmull-Rom (multi-tap)", "catrom"},
      {9, "Mitchell (multi-tap)", "mitchell"},
      {0, NULL, NULL},
  };
  /* One thread registers the type while others wait here; registering the same name twice would
     fail. */
  if (g_once_init_enter(&type)) {
    GType made = g_enum_register_static("GstQorVideoScaleMethod", values);
    g_once_init_leave(&type, made);
  }
  return type;
}

G_DEFINE_TYPE(GstQorVideoScale, gst_qor_video_scale, GST_TYPE_BIN)

/* Single precision throughout: the sizes the engine's encoders were tuned
 * against come out of this arithmetic, and double precision rounds some
 * halves the other way. */
static void gst_qor_video_scale_bounded_size(gint width, gint height, gint max_width, gint max_height, gint *out_width,
                                             gint *out_height) {
  /* The comparison is strict, so a side exactly at its maximum counts as fitting. */
  const gboolean limitW = max_width != 0 && width > max_width;
  const gboolean limitH = max_height != 0 && height > max_height;
  if (!limitW && !limitH) {
    *out_width = width;
    *out_height = height;
    return;
  }
  /* A side that fits contributes 1, so the smaller ratio is the one that satisfies both limits.
     2560x1600 within 1920x1080 gives 0.75 and 0.675; 0.675 wins and the result is 1728x1080. */
  const float rw = limitW ? (float)max_width / (float)width : 1.0f;
  const float rh = limitH ? (float)max_height / (float)height : 1.0f;
  const float s = rw < rh ? rw : rh;
  /* Adding a half before the cast truncates rounds to the nearest integer: 768 rows scaled by
     1280/1366 come to about 719.65, and so to 720. */
  const float w = (float)width * s + 0.5f;
  const float h = (float)height * s + 0.5f;
  /* videoscale refuses a side of 0, which a very long, thin picture would
   * round to. */
  *out_width = (gint)w < 1 ? 1 : (gint)w;
  *out_height = (gint)h < 1 ? 1 : (gint)h;
}

static void gst_qor_video_scale_apply_caps(GstQorVideoScale *self, GstCaps *caps) {
  GstVideoInfo info;
  /* Caps that don't parse as video leave the filter and scaler as they were; the event handler
     still forwards them. */
  if (!gst_video_info_from_caps(&info, caps)) return;
  const gint w = GST_VIDEO_INFO_WIDTH(&info);
  const gint h = GST_VIDEO_INFO_HEIGHT(&info);
  GST_INFO_OBJECT(self, "downscale video resolution if required: source resolution [%ix%i], maximum resolution [%ix%i]",
                  w, h, self->maxWidth, self->maxHeight);
  gint out_w = 0;
  gint out_h = 0;
  gst_qor_video_scale_bounded_size(w, h, self->maxWidth, self->maxHeight, &out_w, &out_h);
  GST_INFO_OBJECT(self, "new resolution: resolution [%ix%i]", out_w, out_h);
  /* The event's caps may be shared, so a copy is changed. It keeps format, frame rate and the
     other fields, which leaves the scaler nothing but the size to convert. */
  GstCaps *bounded = gst_caps_copy(caps);
  gst_caps_set_simple(bounded, "width", G_TYPE_INT, out_w, "height", G_TYPE_INT, out_h, NULL);
  g_object_set(self->filter, "caps", bounded, NULL);
  /* The filter holds its own reference by now. */
  gst_caps_unref(bounded);
  /* The stored settings reach the scaler only here, so a property set mid-stream takes effect with
     the next caps event. */
  g_object_set(self->scaler, "n-threads", self->nThreads, "method", self->method, NULL);
}

/* The sink ghost pad's event handler: each caps event on the way in bounds
 * the filter's caps afresh. */
static gboolean gst_qorvideoscale_sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps *caps = NULL;
    /* The caps are borrowed from the event and must not be unreferenced. */
    gst_event_parse_caps(event, &caps);
    gst_qor_video_scale_apply_caps(GST_QOR_VIDEO_SCALE(parent), caps);
  }
  /* Forwarding comes last: it gives the event away, and the scaler must find the new filter caps
     when it negotiates. */
  return gst_pad_event_default(pad, parent, event);
}

/* The source ghost pad's handler does the same. Caps events travel
 * downstream only, so on this side it is the default handling. */
static gboolean gst_qorvideoscale_src_event(GstPad *pad, GstObject *parent, GstEvent *event) {
  return gst_qorvideoscale_sink_event(pad, parent, event);
}

static void gst_qor_video_scale_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
  GstQorVideoScale *self = GST_QOR_VIDEO_SCALE(object);
  switch (id) {
    case PROP_MAX_WIDTH: self->maxWidth = g_value_get_int(value); break;
    case PROP_MAX_HEIGHT: self->maxHeight = g_value_get_int(value); break;
    case PROP_METHOD: self->method = g_value_get_enum(value); break;
    case PROP_N_THREADS: self->nThreads = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
  }
}

static void gst_qor_video_scale_class_init(GstQorVideoScaleClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = gst_qor_video_scale_set_property;
  /* Write-only, as the class has no property getter. */
  const GParamFlags flags = (GParamFlags)(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      object_class, PROP_MAX_WIDTH,
      g_param_spec_int("max-width", "Max-Width", "The maximum width of the output frame", 0, 99999, 0, flags));
  g_object_class_install_property(
      object_class, PROP_MAX_HEIGHT,
      g_param_spec_int("max-height", "Max-Height", "The maximum height of the output frame", 0, 99999, 0, flags));
  g_object_class_install_property(
      object_class, PROP_METHOD,
      g_param_spec_enum("method", "method", "method", GST_TYPE_QOR_VIDEO_SCALE_METHOD, 1, flags));
  g_object_class_install_property(
      object_class, PROP_N_THREADS,
      g_param_spec_uint("n-threads", "Threads", "Maximum number of threads to use", 0, G_MAXUINT, 1, flags));
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
}

static void gst_qor_video_scale_init(GstQorVideoScale *self) {
  /* The properties are not construct properties, so GObject does not apply the defaults of their
     specs; these values have to agree with them. */
  self->method = 1;
  self->maxWidth = 0;
  self->maxHeight = 0;
  self->nThreads = 1;
  self->scaler = gst_element_factory_make("videoscale", NULL);
  self->filter = gst_element_factory_make("capsfilter", NULL);
  if (!self->scaler || !self->filter) {
    /* Without its children the bin has no pads and refuses every link. */
    if (self->scaler) gst_object_unref(gst_object_ref_sink(self->scaler));
    /* A new element has a floating reference; sinking it first turns it into one that can be
       dropped. */
    if (self->filter) gst_object_unref(gst_object_ref_sink(self->filter));
    self->scaler = self->filter = NULL;
    return;
  }
  /* Rounding can shift the aspect ratio slightly, as when 1921x1081 becomes 1919x1080; with
     borders on, videoscale would pad the picture to make up for it. */
  g_object_set(self->scaler, "add-borders", FALSE, NULL);
  /* The bin takes over the floating references. Until the first caps event the filter has no caps
     set and lets any through. */
  gst_bin_add_many(GST_BIN(self), self->scaler, self->filter, NULL);
  gst_element_link(self->scaler, self->filter);

  /* The class's own templates, borrowed: a template made from the static
   * one here would be a new reference that the ghost pad never takes. */
  GstElementClass *element_class = GST_ELEMENT_GET_CLASS(self);
  GstPad *target = gst_element_get_static_pad(self->scaler, "sink");
  self->sinkPad =
      gst_ghost_pad_new_from_template("sink", target, gst_element_class_get_pad_template(element_class, "sink"));
  gst_object_unref(target);
  /* Set before the pad is added, so that no caps event can pass the handler by. */
  gst_pad_set_event_function(self->sinkPad, gst_qorvideoscale_sink_event);
  gst_element_add_pad(GST_ELEMENT(self), self->sinkPad);

  /* Ghosting the filter's output means that downstream negotiates with the bounded caps. */
  target = gst_element_get_static_pad(self->filter, "src");
  self->srcPad =
      gst_ghost_pad_new_from_template("src", target, gst_element_class_get_pad_template(element_class, "src"));
  gst_object_unref(target);
  gst_pad_set_event_function(self->srcPad, gst_qorvideoscale_src_event);
  gst_element_add_pad(GST_ELEMENT(self), self->srcPad);
}

static gboolean plugin_init(GstPlugin *plugin) {
  GST_DEBUG_CATEGORY_INIT(gst_qor_video_scale_debug, "qorvideoscale", 0, "QOR video scale ratio");
  /* With rank NONE, autoplugging passes the element over; it is made by name. */
  return gst_element_register(plugin, "qorvideoscale", GST_RANK_NONE, GST_TYPE_QOR_VIDEO_SCALE);
}

gboolean gst_qor_video_scale_register_static(void) {
  /* A static GMutex needs no initialisation. It makes the lookup and the registration one step, so
     two threads calling at once cannot both register. */
  static GMutex lock;
  g_mutex_lock(&lock);
  GstPlugin *existing = gst_registry_find_plugin(gst_registry_get(), "qorvideoscale");
  gboolean registered = existing != NULL;
  /* The lookup returned a reference of its own. */
  if (existing) gst_object_unref(existing);
  if (!registered) {
    registered = gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "qorvideoscale",
                                            "Resizes video and keep aspect ratio", plugin_init, "1.25.0.1", "LGPL",
                                            "gstreamer", "GStreamer git", "Unknown package origin");
  }
  g_mutex_unlock(&lock);
  return registered;
}
