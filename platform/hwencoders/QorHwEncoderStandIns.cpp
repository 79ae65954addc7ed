/*
 * Registers GStreamer element types that carry a hardware encoder's name, caps and properties but
 * contain no encoding code, so that a pipeline can be built and its settings read back. A name
 * leads to a table entry, the entry to a GType made once per process, and the type to an element
 * factory in the default registry. GObject calls classInit and instanceInit later, with the table
 * entry as class data, so the table must stay alive and in place. Registering and removing share
 * one lock, and ScopedHwEncoders pairs the two for a block of code.
 */
#include "QorHwEncoderStandIns.h"

#include <gst/gst.h>

#include <map>
#include <mutex>

#include "qor/GstRef.h"

namespace qortest {

namespace gst = korr::qor::gst;

namespace {

enum class Kind { Text, Int, UInt, Bool };
struct Property {
  const char* name;
  Kind kind;
};
struct StandIn {
  const char* outputCaps;
  std::vector<Property> properties;
};

// The entries' addresses travel into GTypeInfo as class data and are read when a class is first
// used, so the map is static and is not changed once built.
const std::map<std::string, StandIn>& standIns() {
  static const std::map<std::string, StandIn> table = {
      {"nvh264enc",
       {"video/x-h264",
        {{"rc-mode", Kind::Text},
         {"gop-size", Kind::Int},
         {"strict-gop", Kind::Bool},
         {"bitrate", Kind::UInt},
         {"preset", Kind::Text},
         {"zerolatency", Kind::Bool}}}},
      {"nvh265enc",
       {"video/x-h265",
        {{"rc-mode", Kind::Text},
         {"gop-size", Kind::Int},
         {"strict-gop", Kind::Bool},
         {"bitrate", Kind::UInt},
         {"preset", Kind::Text},
         {"zerolatency", Kind::Bool}}}},
      {"nvd3d11h265enc",
       {"video/x-h265",
        {{"rate-control", Kind::Text},
         {"gop-size", Kind::Int},
         {"strict-gop", Kind::Bool},
         {"bitrate", Kind::UInt},
         {"zero-reorder-delay", Kind::Bool}}}},
      {"mfh265enc",
       {"video/x-h265",
        {{"rc-mode", Kind::Text}, {"gop-size", Kind::Int}, {"bitrate", Kind::UInt}, {"low-latency", Kind::Bool}}}},
      {"qsvh265enc",
       {"video/x-h265",
        {{"rate-control", Kind::Text}, {"gop-size", Kind::Int}, {"bitrate", Kind::UInt}, {"low-latency", Kind::Bool}}}},
  };
  return table;
}

// Values are only kept so that they can be read back.
struct StandInInstance {
  // Must stay the first member: GObject sees the instance as a GstElement, and the casts in the
  // callbacks rely on both starting at one address.
  GstElement parent;
  // Starts as null, which is an empty list, because GObject zeroes new instances; finalize
  // releases it.
  GData* values;
};

// Stores a private copy under the property's name. Setting the same name again replaces the entry,
// and the callback then unsets and frees the old copy.
void setProperty(GObject* object, guint, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<StandInInstance*>(object);
  GValue* copy = g_new0(GValue, 1);
  g_value_init(copy, G_VALUE_TYPE(value));
  g_value_copy(value, copy);
  g_datalist_set_data_full(&self->values, spec->name, copy, [](gpointer data) {
    g_value_unset(static_cast<GValue*>(data));
    g_free(data);
  });
}

void getProperty(GObject* object, guint, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<StandInInstance*>(object);
  auto* stored = static_cast<GValue*>(g_datalist_get_data(&self->values, spec->name));
  if (stored) {
    g_value_copy(stored, value);
  } else {
    // A property not set yet reads as the default of its spec, such as -1 for gop-size.
    g_param_value_set_default(spec, value);
  }
}

// One pointer serves all the types because each derives directly from GST_TYPE_ELEMENT, so every
// classInit stores the same parent class.
GObjectClass* parentClass = nullptr;

void finalize(GObject* object) {
  g_datalist_clear(&reinterpret_cast<StandInInstance*>(object)->values);
  parentClass->finalize(object);
}

void classInit(gpointer klass, gpointer data) {
  const auto* standIn = static_cast<const StandIn*>(data);
  parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = setProperty;
  objectClass->get_property = getProperty;
  objectClass->finalize = finalize;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  guint id = 1;
  for (const Property& property : standIn->properties) {
    GParamSpec* spec = nullptr;
    switch (property.kind) {
      case Kind::Text: spec = g_param_spec_string(property.name, property.name, property.name, nullptr, flags); break;
      case Kind::Int:
        spec = g_param_spec_int(property.name, property.name, property.name, -1, G_MAXINT, -1, flags);
        break;
      case Kind::UInt:
        spec = g_param_spec_uint(property.name, property.name, property.name, 0, G_MAXUINT, 0, flags);
        break;
      case Kind::Bool: spec = g_param_spec_boolean(property.name, property.name, property.name, FALSE, flags); break;
    }
    g_object_class_install_property(objectClass, id++, spec);
  }
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  auto input = gst::adopt(gst_caps_from_string("video/x-raw"));
  auto output = gst::adopt(gst_caps_from_string(standIn->outputCaps));
  // The class takes the templates' floating references; the templates copy
  // the caps they are given.
  gst_element_class_add_pad_template(elementClass,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, input.get()));
  gst_element_class_add_pad_template(elementClass,
                                     gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, output.get()));
  gst_element_class_set_static_metadata(elementClass, "Hardware encoder stand-in", "Codec/Encoder/Video",
                                        "Accepts a hardware encoder's settings in tests", "Corvant tests");
}

// Builds the pads from the templates that classInit added, so the two names here must match the
// ones used there.
void instanceInit(GTypeInstance* instance, gpointer klass) {
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  for (const char* name : {"sink", "src"}) {
    GstPadTemplate* padTemplate = gst_element_class_get_pad_template(elementClass, name);
    gst_element_add_pad(GST_ELEMENT(instance), gst_pad_new_from_template(padTemplate, name));
  }
}

// Makes the GType for a name once and returns the cached one afterwards. Static types stay
// registered until the process ends, so a name that was removed and registered again must reuse
// its type. The caller holds registryLock, which also guards this map.
GType typeFor(const std::string& name, const StandIn& standIn) {
  static std::map<std::string, GType> types;
  auto it = types.find(name);
  if (it != types.end()) return it->second;
  GTypeInfo info{};
  info.class_size = sizeof(GstElementClass);
  info.class_init = classInit;
  info.class_data = &standIn;
  info.instance_size = sizeof(StandInInstance);
  info.instance_init = instanceInit;
  const std::string typeName = "QorTestStandIn_" + name;
  std::string sanitized;
  for (char c : typeName) sanitized += g_ascii_isalnum(c) ? c : '_';
  GType type = g_type_register_static(GST_TYPE_ELEMENT, sanitized.c_str(), &info, GTypeFlags(0));
  types[name] = type;
  return type;
}

std::mutex registryLock;

}  // namespace

bool registerHwEncoderStandIn(const std::string& name) {
  std::lock_guard<std::mutex> guard(registryLock);
  auto it = standIns().find(name);
  if (it == standIns().end()) return false;
  // A real encoder of that name stays untouched.
  if (gst::adopt(gst_registry_find_feature(gst_registry_get(), name.c_str(), GST_TYPE_ELEMENT_FACTORY))) return false;
  // GST_RANK_NONE keeps automatic plugging from choosing the element; it has to be asked for by
  // name.
  return gst_element_register(nullptr, name.c_str(), GST_RANK_NONE, typeFor(name, it->second));
}

void removeHwEncoderStandIn(const std::string& name) {
  std::lock_guard<std::mutex> guard(registryLock);
  GstRegistry* registry = gst_registry_get();
  auto feature = gst::adopt(gst_registry_find_feature(registry, name.c_str(), GST_TYPE_ELEMENT_FACTORY));
  if (feature) gst_registry_remove_feature(registry, feature.get());
}

ScopedHwEncoders::ScopedHwEncoders(std::vector<std::string> names) {
  for (const std::string& name : names) {
    // Only names this object registered are kept, so the destructor leaves a real encoder, or one
    // registered earlier by another scope, in place.
    if (registerHwEncoderStandIn(name)) registered.push_back(name);
  }
}

ScopedHwEncoders::~ScopedHwEncoders() {
  for (const std::string& name : registered) removeHwEncoderStandIn(name);
}

}  // namespace qortest
