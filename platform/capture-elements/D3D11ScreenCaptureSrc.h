#pragma once

// d3d11screencapturesrc: a monitor or one window, BGRA.

#include <gst/gst.h>

namespace korr::qor::platform::capture {

GType qor_d3d11_screen_src_get_type();

}  // namespace korr::qor::platform::capture
