/*
 * Turns a device announced by GStreamer into the record the listings report, and sets up the
 * monitor and bus watch for the listers. toInputDevice creates the device's capture element to
 * learn its factory, then asks getDeviceId for the property values that set the element apart from
 * a fresh one. Type, geometry and uid come from the device's classes and properties. Nothing is
 * kept between calls: the elements made for a lookup are dropped when it returns.
 */
#include "cDeviceLister.h"

#include <array>
#include <cstring>

#include "core/ElementFactory.h"
#include "core/QorLog.h"
#include "qor/GstRef.h"

namespace korr::qor {
namespace {

// Properties that name or place the element rather than select a device.
bool ignoredProperty(const GParamSpec* spec) {
  // Both flags are required: a value must be readable to be compared and writable to be given back
  // to an element.
  if ((spec->flags & G_PARAM_READWRITE) != G_PARAM_READWRITE) return true;
  for (const char* name : {"name", "parent", "direction", "template", "caps"})
    if (std::strcmp(spec->name, name) == 0) return true;
  return false;
}

// An element we own outright: a floating one is sunk, a full one kept.
gst::ElementRef ownElement(GstElement* element) {
  // A null element takes the adopt branch, since the test stops before g_object_is_floating is
  // called on it.
  return element && g_object_is_floating(element) ? gst::retain(element) : gst::adopt(element);
}

gst::ElementRef createDeviceElement(GstDevice* device) {
  return ownElement(gst_device_create_element(device, nullptr));
}

// The serialiser wraps a text that needs it in double quotes and escapes a
// quote inside it with a backslash. Only the wrapping quotes go: removing the
// escaped ones too would turn a device value holding a quote into another
// value, which the capture sources could not give back to the element.
std::string withoutWrappingQuotes(const std::string& serialised) {
  std::string out;
  out.reserve(serialised.size());
  for (size_t i = 0; i < serialised.size(); ++i) {
    // An escaped pair is copied whole, so its quote never meets the test below: "a\"b" comes out
    // as a\"b, with the backslash still in it. A lone backslash at the very end is copied like any
    // other character.
    if (serialised[i] == '\\' && i + 1 < serialised.size()) {
      out += serialised[i];
      out += serialised[++i];
    } else if (serialised[i] != '"') {
      out += serialised[i];
    }
  }
  return out;
}

// toInputDevice refuses a device whose element comes from any other factory, so a further capture
// source has to be entered here before its devices are listed.
constexpr std::array<const char*, 6> kUsableFactories = {"avfvideosrc", "osxaudiosrc",           "wasapisrc",
                                                         "ksvideosrc",  "d3d11screencapturesrc", "qorsckvideosrc"};

// Compares whole parts of the class path: "Video/Source" has the classes "Video" and "Source", but
// not "Vid".
bool hasClass(GstDevice* device, const char* name) {
  const gst::CharsRef classes = gst::adopt(gst_device_get_device_class(device));
  bool found = false;
  if (classes) {
    gchar** parts = g_strsplit(classes.get(), "/", -1);
    for (gchar** part = parts; *part && !found; ++part) found = std::strcmp(*part, name) == 0;
    g_strfreev(parts);
  }
  return found;
}

// Prefers the desktop coordinates, and takes them only if all four edges can be read: left -1920,
// right 0, top 0, bottom 1080 give 1920 by 1080. Otherwise it falls back to the size fields, each
// of which is set on its own.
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
  const gst::ElementRef element = createDeviceElement(device);
  if (!element) return std::nullopt;
  GstElementFactory* factory = gst_element_get_factory(element.get());
  if (!factory || factoryNameOf(element.get()).empty()) return std::nullopt;
  // If no fresh element can be made, the loop below does not run and the id is empty rather than
  // absent.
  const gst::ElementRef fresh = ownElement(gst_element_factory_create(factory, nullptr));

  std::string id;
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element.get()), &count);
  for (guint i = 0; fresh && i < count; ++i) {
    const GParamSpec* spec = specs[i];
    if (ignoredProperty(spec)) continue;
    GValue own = G_VALUE_INIT, plain = G_VALUE_INIT;
    g_value_init(&own, spec->value_type);
    g_value_init(&plain, spec->value_type);
    g_object_get_property(G_OBJECT(element.get()), spec->name, &own);
    g_object_get_property(G_OBJECT(fresh.get()), spec->name, &plain);
    // Values that GStreamer cannot order compare as unequal too, and so go into the id.
    if (gst_value_compare(&own, &plain) != GST_VALUE_EQUAL) {
      if (const gst::CharsRef serialised = gst::adopt(gst_value_serialize(&own))) {
        id += serialised.get();
      } else {
        QOR_LOG_WARNING() << "Could not serialize lProperty " << GST_ELEMENT_NAME(element.get()) << ":" << spec->name;
      }
    }
    g_value_unset(&own);
    g_value_unset(&plain);
  }
  g_free(specs);
  return id;
}

gst::Ref<GstDeviceMonitor> cDeviceLister::makeMonitor() {
  // The monitor comes with a full reference, not a floating one.
  auto monitor = gst::adopt(gst_device_monitor_new());
  gst_device_monitor_set_show_all_devices(monitor.get(), FALSE);
  return monitor;
}

guint cDeviceLister::attachBusWatch(GstDeviceMonitor* monitor, GstBusFunc onMessage, gpointer data,
                                    GDestroyNotify releaseData) {
  const gst::BusRef bus = gst::adopt(gst_device_monitor_get_bus(monitor));
  GSource* watch = gst_bus_create_watch(bus.get());
  // The bus source calls its callback with the GstBusFunc signature; the cast only fits the
  // pointer to the general setter.
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(onMessage)), data,
                        releaseData);
  const guint id = g_source_attach(watch, nullptr);
  // The context holds its own reference from here on, so removing the source by its id is enough
  // to end the watch.
  g_source_unref(watch);
  return id;
}

// A false answer can leave the record partly filled, so callers must drop it then.
bool cDeviceLister::toInputDevice(GstDevice* device, InputDevice& record) {
  const gst::CharsRef displayName = gst::adopt(gst_device_get_display_name(device));
  record.name = displayName ? displayName.get() : "";

  const gst::ElementRef element = createDeviceElement(device);
  if (!element) return false;
  record.factoryName = factoryNameOf(element.get());
  if (record.factoryName.empty()) return false;

  record.id = withoutWrappingQuotes(getDeviceId(device).value_or(""));
  // The order decides for a device with both classes: it is typed "video", yet still gets the
  // monitor fields below.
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

  const gst::StructureRef properties = gst::adopt(gst_device_get_properties(device));
  if (hasClass(device, "Monitor")) {
    record.idx = 0;
    if (properties) {
      readMonitorGeometry(properties.get(), record);
      gboolean hdr = FALSE;
      if (gst_structure_get_boolean(properties.get(), "display.hdr", &hdr)) record.hdr = hdr != FALSE;
    }
  }
  if (properties) {
    if (const gchar* uid = gst_structure_get_string(properties.get(), "avf.unique_id")) record.uid = uid;
  }
  return true;
}

}  // namespace korr::qor
