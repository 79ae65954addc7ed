#include "QorStaticPlugins.h"

#include <gst/gst.h>

#include <mutex>

#include "QorAacEncoder.h"
#include "QorCaptureElements.h"
#include "core/QorLog.h"
#include "gstqorvideoscale.h"
#include "zemndiaudiosrc.h"
#include "zemndivideosrc.h"

namespace korr::qor::qorapp {
namespace {

void loadFrameworkPlugins() {
  GstRegistry* registry = gst_registry_get();
  for (const char* name : kFrameworkPlugins) {
    GstPlugin* plugin = gst_registry_find_plugin(registry, name);
    if (!plugin) {
      QOR_LOG() << "GStreamer plug-in " << name << " is missing: its elements are not available";
      continue;
    }
    // Loading now rather than at the first element lookup keeps a broken
    // plug-in file from failing a pipeline later, half-way through a parse.
    GstPlugin* loaded = gst_plugin_load(plugin);
    if (!loaded) {
      QOR_LOG() << "GStreamer plug-in " << name << " could not be loaded: its elements are not available";
    }
    if (loaded) gst_object_unref(loaded);
    gst_object_unref(plugin);
  }
}

}  // namespace

void registerStaticPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    loadFrameworkPlugins();
    if (!gst_qor_video_scale_register_static()) {
      QOR_LOG() << "Failed to register the qorvideoscale plug-in";
    }
    if (!zem_ndi_video_src_register_static()) QOR_LOG() << "Failed to register the zemndivideosrc plug-in";
    if (!zem_ndi_audio_src_register_static()) QOR_LOG() << "Failed to register the zemndiaudiosrc plug-in";
    // The stand-ins come last: each only takes an element name that neither
    // the framework nor the engine's own plug-ins provide.
    const int capture = platform::registerCaptureElements();
    QOR_LOG() << "Capture element stand-ins registered: " << capture;
    if (!registerAacEncoderIfMissing()) {
      QOR_LOG() << "No fdkaacenc element: AAC encoding is not available";
    }
  });
}

}  // namespace korr::qor::qorapp
