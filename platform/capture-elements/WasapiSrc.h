#pragma once

// wasapisrc: a sound input device.

#include <gst/gst.h>

namespace korr::qor::platform::capture {

GType qor_wasapi_src_get_type();

}  // namespace korr::qor::platform::capture
