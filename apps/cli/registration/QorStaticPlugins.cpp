#include "QorStaticPlugins.h"

#include <gst/gst.h>

#include <mutex>

#include "QorAacEncoder.h"
#include "QorCaptureElements.h"
#include "core/QorLog.h"
#include "gstqorvideoscale.h"
#include "qor/GstRef.h"
#include "zemndiaudiosrc.h"
#include "zemndivideosrc.h"

namespace korr::qor::qorapp {
namespace {

// Only looked up: the framework loads a plug-in file when one of its
// elements is first made, so a process pays for the few a pipeline needs,
// not for all of them.
void findFrameworkPlugins() {
  GstRegistry* registry = gst_registry_get();
  for (const char* name : kFrameworkPlugins) {
    auto plugin = gst::adopt(gst_registry_find_plugin(registry, name));
    if (!plugin) QOR_LOG() << "GStreamer plug-in " << name << " is missing: its elements are not available";
  }
}

// The automatic preview sink tries every video sink by rank; the DirectFB
// one crashes the process on a machine without a DirectFB display instead of
// failing, so it is never tried.
void keepCrashingSinksOutOfAutoDetection() {
  auto feature = gst::adopt(gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink"));
  if (feature) gst_plugin_feature_set_rank(feature.get(), GST_RANK_NONE);
}

}  // namespace

void registerStaticPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    findFrameworkPlugins();
    keepCrashingSinksOutOfAutoDetection();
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
