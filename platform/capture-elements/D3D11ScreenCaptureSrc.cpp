/*
 * Defines a video source element that offers BGRA caps in the size of a chosen monitor or window.
 * Its properties only fill fields of the instance; nothing is checked when they are set. Class
 * setup puts d3d11Prepare into the prepare slot of the base class, and that function turns the
 * stored monitor index and window handle into caps or an element error. The cursor and capture API
 * choices are stored and read back, without effect on the caps.
 */
#include "D3D11ScreenCaptureSrc.h"

#include "StandinCommon.h"
#include "StandinSrc.h"

namespace korr::qor::platform::capture {
namespace {

GType d3d11CaptureApiType() {
  static GType type = 0;
  // One thread enters and registers while others wait here; a second registration under the same
  // type name would fail.
  if (g_once_init_enter(&type)) {
    // GObject keeps a pointer to this table instead of copying it, hence static; the entry with
    // null names ends the list.
    static const GEnumValue values[] = {
        {0, "DXGI Desktop Duplication", "dxgi"}, {1, "Windows Graphics Capture", "wgc"}, {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("QorStandinD3D11CaptureApi", values));
  }
  return type;
}

}  // namespace

struct QorD3D11ScreenSrc {
  // Must stay the first member: the casts between the base type and this struct rely on both
  // starting at the same address.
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

namespace {

// GObject reserves property id 0, so the first enumerator only takes up that number.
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

// Returns new caps, or null after posting an error on the element. A non-zero window handle wins
// over the monitor index, which is then not looked at.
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

}  // namespace

void qor_d3d11_screen_src_class_init(QorD3D11ScreenSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = d3d11Set;
  objectClass->get_property = d3d11Get;
  // The full integer range is let through, so an index such as -2 is stored without complaint and
  // refused only in d3d11Prepare.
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

// GObject hands over zeroed memory and does not apply the default of a plain property by itself,
// so this has to match the -1 declared in the property spec. The other fields have zero defaults
// already.
void qor_d3d11_screen_src_init(QorD3D11ScreenSrc* self) { self->monitorIndex = -1; }

}  // namespace korr::qor::platform::capture
