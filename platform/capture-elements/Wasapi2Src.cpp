/*
 * Defines a live sound source element that takes a device id and loopback settings as properties
 * and stores them for reading back. When the element starts, the base class calls the prepare hook
 * installed here, which returns the sound caps whatever the properties hold. Negotiation, pacing
 * and buffers are then left to the base, which hands out one pre-filled block of memory per 10 ms
 * period.
 */
#include "Wasapi2Src.h"

#include "StandinCommon.h"
#include "StandinSrc.h"

namespace korr::qor::platform::capture {
namespace {

GType loopbackModeType() {
  static GType type = 0;
  // GLib keeps a pointer to this table instead of copying it, so it must be static; the all-null
  // entry ends it.
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {{0, "Default", "default"},
                                        {1, "Include process tree", "include-process-tree"},
                                        {2, "Exclude process tree", "exclude-process-tree"},
                                        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("QorStandinLoopbackMode", values));
  }
  return type;
}

}  // namespace

// The parent must stay the first member, because the base class and the casts below treat one
// pointer as both types.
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

namespace {

// GObject reserves property id 0, so the real ids start at 1.
enum { WASAPI2_PROP_0, WASAPI2_PROP_DEVICE, WASAPI2_PROP_LOOPBACK, WASAPI2_PROP_MODE, WASAPI2_PROP_PID };

void wasapi2Set(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapi2Src*>(object);
  switch (id) {
    case WASAPI2_PROP_DEVICE:
      g_free(self->device);
      // The string is the element's own copy; a null value leaves device null, which stands for
      // the default device.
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
  // Own data goes first: the parent's finalize ends by freeing the instance itself.
  g_free(reinterpret_cast<QorWasapi2Src*>(object)->device);
  G_OBJECT_CLASS(qor_wasapi2_src_parent_class)->finalize(object);
}

}  // namespace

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
  // The base start calls this hook without a null check, so it must be set. The screen flag stays
  // FALSE, so late buffers are still delivered, not skipped.
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = wasapi2Prepare;
  setMetadata(klass, &soundTemplate, "Stand-in WASAPI2 sound capture", "Source/Audio");
}

// GObject zero-fills new instances, which already matches the property defaults: null device,
// loopback off, mode 0, process id 0.
void qor_wasapi2_src_init(QorWasapi2Src*) {}

}  // namespace korr::qor::platform::capture
