#pragma once

// gdiscreencapsrc: a monitor or one window, BGR.

#include <gst/gst.h>

namespace korr::qor::platform::capture {

GType qor_gdi_screen_src_get_type();

}  // namespace korr::qor::platform::capture
