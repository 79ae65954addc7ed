/*
 * Registers the capture source elements and the device provider in one go, each element under the
 * name in the table, and reports how many registrations this call added.
 */
#include <gst/gst.h>

#include <mutex>

#include "D3D11ScreenCaptureSrc.h"
#include "GdiScreenCapSrc.h"
#include "KsVideoSrc.h"
#include "QorCaptureElements.h"
#include "StandinDevices.h"
#include "Wasapi2Src.h"
#include "WasapiSrc.h"
#include "qor/GstRef.h"

namespace korr::qor::platform {

int registerCaptureElements() {
  static std::mutex registering;
  std::lock_guard lock(registering);
  const struct {
    const char* name;
    GType (*type)();
  } elements[] = {
      {"d3d11screencapturesrc", capture::qor_d3d11_screen_src_get_type},
      {"gdiscreencapsrc", capture::qor_gdi_screen_src_get_type},
      {"ksvideosrc", capture::qor_ks_video_src_get_type},
      {"wasapisrc", capture::qor_wasapi_src_get_type},
      {"wasapi2src", capture::qor_wasapi2_src_get_type},
  };
  int registered = 0;
  for (const auto& element : elements) {
    // A name that already has a factory is skipped and not counted, so a call made after
    // everything was registered returns 0.
    if (gst::adopt(gst_element_factory_find(element.name))) continue;
    if (gst_element_register(nullptr, element.name, GST_RANK_NONE, element.type())) ++registered;
  }
  // The provider counts as one more, so the result can exceed the number of elements in the table
  // by one.
  if (standin::registerStandinDeviceProvider()) ++registered;
  return registered;
}

}  // namespace korr::qor::platform
