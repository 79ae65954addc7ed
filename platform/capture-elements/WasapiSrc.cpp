/*
 * Defines a live sound source element selected by a device id. Setting the id only stores it; the
 * check comes when the base class starts the element and calls the prepare hook, which either
 * returns the sound caps or posts an error and makes the start fail.
 */
#include "WasapiSrc.h"

#include "QorCaptureElements.h"
#include "StandinCommon.h"
#include "StandinSrc.h"

namespace korr::qor::platform::capture {

struct QorWasapiSrc {
  QorStandinSrc parent;
  gchar* device;
};
struct QorWasapiSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorWasapiSrc, qor_wasapi_src, qor_standin_src_get_type())

namespace {

enum { WASAPI_PROP_0, WASAPI_PROP_DEVICE };

void wasapiSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorWasapiSrc*>(object);
  if (id == WASAPI_PROP_DEVICE) {
    // Freeing the old copy first is fine when none was set, as g_free accepts null.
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
    // The base start only returns FALSE on null caps, so the message that explains the failure has
    // to be posted here.
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Failed to open device"), ("device %s", self->device));
    return nullptr;
  }
  return soundCaps();
}

}  // namespace

void qor_wasapi_src_class_init(QorWasapiSrcClass* klass) {
  auto* objectClass = G_OBJECT_CLASS(klass);
  objectClass->set_property = wasapiSet;
  objectClass->get_property = wasapiGet;
  objectClass->finalize = wasapiFinalize;
  g_object_class_install_property(
      objectClass, WASAPI_PROP_DEVICE,
      g_param_spec_string("device", "Device", "Id of the sound device, none for the default", nullptr, kReadWrite));
  // Runs on every start, so an id changed while stopped is checked again.
  reinterpret_cast<QorStandinSrcClass*>(klass)->prepare = wasapiPrepare;
  setMetadata(klass, &soundTemplate, "Stand-in WASAPI sound capture", "Source/Audio");
}

// Nothing to set: the zero-filled instance already has a null device, the property's default.
void qor_wasapi_src_init(QorWasapiSrc*) {}

}  // namespace korr::qor::platform::capture
