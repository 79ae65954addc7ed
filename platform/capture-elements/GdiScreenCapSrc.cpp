/*
 * Defines a video source element that offers BGR caps in the size of a chosen monitor or window.
 * Property values wait in the instance until gdiPrepare, placed in the base class's prepare slot,
 * resolves them through captureTarget. A target that cannot be resolved becomes an element error
 * and no caps.
 */
#include "GdiScreenCapSrc.h"

#include "StandinCommon.h"
#include "StandinSrc.h"

namespace korr::qor::platform::capture {

struct QorGdiScreenSrc {
  QorStandinSrc parent;
  gint monitor;
  gboolean cursor;
  guint64 windowHandle;
};
struct QorGdiScreenSrcClass {
  QorStandinSrcClass parent;
};
// Generates the get_type function and the parent class pointer, and expects class_init and init
// functions with exactly this prefix.
G_DEFINE_TYPE(QorGdiScreenSrc, qor_gdi_screen_src, qor_standin_src_get_type())

namespace {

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

// With the default single monitor, monitor 0 or -1 gives 1920x1080 caps, while monitor 1 fails and
// posts the error. Setting a window handle makes the monitor number irrelevant.
GstCaps* gdiPrepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorGdiScreenSrc*>(base);
  Size size{};
  if (!captureTarget(self->monitor, self->windowHandle, size)) {
    // The macro wants its message and its debug text each as a parenthesised printf argument list;
    // kPrepareFailed holds one %d, so exactly one int must go with it.
    GST_ELEMENT_ERROR(self, RESOURCE, FAILED, (kPrepareFailed, self->monitor),
                      ("window-handle %" G_GUINT64_FORMAT, self->windowHandle));
    return nullptr;
  }
  return screenCaps("BGR", size);
}

}  // namespace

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
  // The cast holds because the base class struct is the first member of this class struct.
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = gdiPrepare;
  reinterpret_cast<QorStandinSrcClass*>(klass)->screen = TRUE;
  setMetadata(klass, &videoTemplate, "Stand-in GDI screen capture", "Source/Video");
}

// Zeroed memory would mean monitor 0, and the property would then read back 0 instead of its
// declared default of -1.
void qor_gdi_screen_src_init(QorGdiScreenSrc* self) { self->monitor = -1; }

}  // namespace korr::qor::platform::capture
