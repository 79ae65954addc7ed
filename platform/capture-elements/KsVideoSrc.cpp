/*
 * Defines a camera source element with a single fixed video mode. The device path set as a
 * property is kept as a copy in the instance and checked only in ksPrepare, which the base class
 * holds in its prepare slot. A path that is neither built in nor in the device fixture ends in a
 * not-found error; otherwise the caps of the one mode are returned.
 */
#include "KsVideoSrc.h"

#include "QorCaptureElements.h"
#include "StandinCommon.h"
#include "StandinSrc.h"

namespace korr::qor::platform::capture {

struct QorKsVideoSrc {
  QorStandinSrc parent;
  // Owned by the instance: replaced in ksSet, released in ksFinalize, null until a path is set.
  gchar* devicePath;
  gboolean doStats;
};
struct QorKsVideoSrcClass {
  QorStandinSrcClass parent;
};
G_DEFINE_TYPE(QorKsVideoSrc, qor_ks_video_src, qor_standin_src_get_type())

namespace {

// A camera's one mode.
GstCaps* cameraCaps(const char* format, Size size) {
  // Each field is a single value, not a range, so negotiation has no other size or rate to settle
  // on.
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, size.width, "height",
                             G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION, 30, 1, "pixel-aspect-ratio",
                             GST_TYPE_FRACTION, 1, 1, nullptr);
}

enum { KS_PROP_0, KS_PROP_DEVICE_PATH, KS_PROP_DO_STATS };

void ksSet(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<QorKsVideoSrc*>(object);
  switch (id) {
    case KS_PROP_DEVICE_PATH:
      // Freeing null is allowed, so the first set needs no special case; a null string in the
      // value leaves the path null again.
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
    // The value receives its own copy, so a caller may keep it after the path changes.
    case KS_PROP_DEVICE_PATH: g_value_set_string(value, self->devicePath); break;
    case KS_PROP_DO_STATS: g_value_set_boolean(value, self->doStats); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void ksFinalize(GObject* object) {
  // Own memory goes first, because the parent's finalize at the end of the chain leaves the
  // instance unusable.
  g_free(reinterpret_cast<QorKsVideoSrc*>(object)->devicePath);
  G_OBJECT_CLASS(qor_ks_video_src_parent_class)->finalize(object);
}

GstCaps* ksPrepare(QorStandinSrc* base) {
  auto* self = reinterpret_cast<QorKsVideoSrc*>(base);
  // A null or empty path counts as the default device and passes, so the error branch below has a
  // non-empty string to print.
  if (!knownDevice(self->devicePath, standin::kCameraDevicePaths, "ksvideosrc", "device-path")) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No video capture device found"),
                      ("device-path %s", self->devicePath));
    return nullptr;
  }
  return cameraCaps("YUY2", {1280, 720});
}

}  // namespace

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

// Nothing to set: zeroed memory already equals the declared defaults, a null path and FALSE.
void qor_ks_video_src_init(QorKsVideoSrc*) {}

}  // namespace korr::qor::platform::capture
