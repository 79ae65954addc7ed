#include "cDeviceLister.h"

#include <array>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC(qor_device_lister_debug);
#define GST_CAT_DEFAULT qor_device_lister_debug

namespace korr::qor {
namespace {

void ensureDebugCategory() {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(qor_device_lister_debug, "qordevicelister", 0, "Capture device listing");
    g_once_init_leave(&once, 1);
  }
}

// Properties that name or place the element rather than select a device.
bool ignoredProperty(const GParamSpec* spec) {
  if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE) return true;
  for (const char* name : {"name", "parent", "direction", "template", "caps"})
    if (std::strcmp(spec->name, name) == 0) return true;
  return false;
}

// An element we own outright: a floating one is sunk, a full one kept.
GstElement* ownElement(GstElement* element) {
  if (element && g_object_is_floating(element)) gst_object_ref_sink(element);
  return element;
}

GstElement* createDeviceElement(GstDevice* device) { return ownElement(gst_device_create_element(device, nullptr)); }

// The name of the element's factory; empty when it has none or no name.
std::string factoryNameOf(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
  return name ? name : "";
}

// The serialiser wraps a text that needs it in double quotes and escapes a
// quote inside it with a backslash. Only the wrapping quotes go: removing the
// escaped ones too would turn a device value holding a quote into another
// value, which the capture sources could not give back to the element.
std::string withoutWrappingQuotes(const std::string& serialised) {
  std::string out;
  out.reserve(serialised.size());
  for (size_t i = 0; i < serialised.size(); ++i) {
    if (serialised[i] == '\\' && i + 1 < serialised.size()) {
      out += serialised[i];
      out += serialised[++i];
    } else if (serialised[i] != '"') {
      out += serialised[i];
    }
  }
  return out;
}

constexpr std::array<const char*, 6> kUsableFactories = {
    "avfvideosrc", "osxaudiosrc", "wasapisrc", "ksvideosrc", "d3d11screencapturesrc", "qorsckvideosrc"};

bool hasClass(GstDevice* device, const char* name) {
  gchar* classes = gst_device_get_device_class(device);
  bool found = false;
  if (classes) {
    gchar** parts = g_strsplit(classes, "/", -1);
    for (gchar** part = parts; *part && !found; ++part) found = std::strcmp(*part, name) == 0;
    g_strfreev(parts);
  }
  g_free(classes);
  return found;
}

void readMonitorGeometry(const GstStructure* properties, InputDevice& record) {
  gint left = 0, right = 0, top = 0, bottom = 0;
  if (gst_structure_has_field(properties, "display.coordinates.left")) {
    if (gst_structure_get_int(properties, "display.coordinates.left", &left) &&
        gst_structure_get_int(properties, "display.coordinates.right", &right) &&
        gst_structure_get_int(properties, "display.coordinates.top", &top) &&
        gst_structure_get_int(properties, "display.coordinates.bottom", &bottom)) {
      record.width = right - left;
      record.height = bottom - top;
      return;
    }
  }
  if (gst_structure_has_field(properties, "display.size.width")) {
    gint width = 0, height = 0;
    if (gst_structure_get_int(properties, "display.size.width", &width)) record.width = width;
    if (gst_structure_get_int(properties, "display.size.height", &height)) record.height = height;
  }
}

}  // namespace

std::optional<std::string> cDeviceLister::getDeviceId(GstDevice* device) {
  ensureDebugCategory();
  GstElement* element = createDeviceElement(device);
  if (!element) return std::nullopt;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || factoryNameOf(element).empty()) {
    gst_object_unref(element);
    return std::nullopt;
  }
  GstElement* fresh = ownElement(gst_element_factory_create(factory, nullptr));

  std::string id;
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
  for (guint i = 0; fresh && i < count; ++i) {
    const GParamSpec* spec = specs[i];
    if (ignoredProperty(spec)) continue;
    GValue own = G_VALUE_INIT, plain = G_VALUE_INIT;
    g_value_init(&own, spec->value_type);
    g_value_init(&plain, spec->value_type);
    g_object_get_property(G_OBJECT(element), spec->name, &own);
    g_object_get_property(G_OBJECT(fresh), spec->name, &plain);
    if (gst_value_compare(&own, &plain) != GST_VALUE_EQUAL) {
      if (gchar* serialised = gst_value_serialize(&own)) {
        id += serialised;
        g_free(serialised);
      } else {
        GST_WARNING("Could not serialize lProperty %s:%s", GST_ELEMENT_NAME(element), spec->name);
      }
    }
    g_value_unset(&own);
    g_value_unset(&plain);
  }
  g_free(specs);
  if (fresh) gst_object_unref(fresh);
  gst_object_unref(element);
  return id;
}

GstDeviceMonitor* cDeviceLister::makeMonitor() {
  auto* monitor = GST_DEVICE_MONITOR(gst_object_ref_sink(gst_device_monitor_new()));
  gst_device_monitor_set_show_all_devices(monitor, FALSE);
  return monitor;
}

guint cDeviceLister::attachBusWatch(GstDeviceMonitor* monitor, GstBusFunc onMessage, gpointer self) {
  GstBus* bus = gst_device_monitor_get_bus(monitor);
  GSource* watch = gst_bus_create_watch(bus);
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onMessage)), self,
                        nullptr);
  const guint id = g_source_attach(watch, nullptr);
  g_source_unref(watch);
  gst_object_unref(bus);
  return id;
}

bool cDeviceLister::toInputDevice(GstDevice* device, InputDevice& record) {
  gchar* displayName = gst_device_get_display_name(device);
  record.name = displayName ? displayName : "";
  g_free(displayName);

  GstElement* element = createDeviceElement(device);
  if (!element) return false;
  record.factoryName = factoryNameOf(element);
  gst_object_unref(element);
  if (record.factoryName.empty()) return false;

  record.id = withoutWrappingQuotes(getDeviceId(device).value_or(""));
  if (hasClass(device, "Video")) {
    record.type = "video";
  } else if (hasClass(device, "Monitor")) {
    record.type = "monitor";
  } else {
    record.type = "audio";
  }
  record.module = "default";

  bool usable = false;
  for (const char* name : kUsableFactories) usable = usable || record.factoryName == name;
  if (!usable) return false;

  GstStructure* properties = gst_device_get_properties(device);
  if (hasClass(device, "Monitor")) {
    record.idx = 0;
    if (properties) {
      readMonitorGeometry(properties, record);
      gboolean hdr = FALSE;
      if (gst_structure_get_boolean(properties, "display.hdr", &hdr)) record.hdr = hdr != FALSE;
    }
  }
  if (properties) {
    if (const gchar* uid = gst_structure_get_string(properties, "avf.unique_id")) record.uid = uid;
    gst_structure_free(properties);
  }
  return true;
}

}  // namespace korr::qor
