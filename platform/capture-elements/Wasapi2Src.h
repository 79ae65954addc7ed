#pragma once

// wasapi2src: a sound device or what the system plays (loopback).

#include <gst/gst.h>

namespace korr::qor::platform::capture {

GType qor_wasapi2_src_get_type();

}  // namespace korr::qor::platform::capture
