#pragma once

// ksvideosrc: a camera, YUY2 1280x720 at 30.

#include <gst/gst.h>

namespace korr::qor::platform::capture {

GType qor_ks_video_src_get_type();

}  // namespace korr::qor::platform::capture
