#pragma once

// Stand-ins of the capture elements the launch descriptions name:
// d3d11screencapturesrc, gdiscreencapsrc, ksvideosrc, wasapisrc and
// wasapi2src. They take the properties and value forms the capture fragments
// write and produce live raw media: the screen captures BGRA (d3d11) or BGR
// (GDI) at the monitor's or window's size and 30 frames a second, the camera
// YUY2 1280x720 at 30, the sound elements 48 kHz stereo F32LE in 10 ms
// buffers. They fail where the real ones fail: a monitor index outside the
// monitors, or a window handle that names no capturable window, posts an
// element error holding "Failed to prepare capture object with given
// configuration, monitor-index: N" and the start fails; an unknown device path
// or id fails with a resource error.
//
// Monitors: QOR_STANDIN_MONITORS lists them as WIDTHxHEIGHT separated by
// commas, index 0 first (monitor index -1 is the primary, 0); unset, there is
// one monitor of 1920x1080. Windows come from the platform's window services.

#include <array>

namespace korr::qor::platform {

// Registers each stand-in whose name the registry lacks; answers how many it
// registered. Safe to call more than once.
int registerCaptureElements();

namespace standin {

inline constexpr const char* kMonitorsVariable = "QOR_STANDIN_MONITORS";

// The devices the stand-ins know besides the default one (no path or id).
inline constexpr std::array<const char*, 2> kCameraDevicePaths = {
    "\\\\?\\usb#vid_0c45&pid_6366&mi_00#6&2f4a1b2c&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
    "\\\\?\\swd#stand-in (virtual) camera#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global",
};
inline constexpr std::array<const char*, 2> kSoundDeviceIds = {
    "{0.0.1.00000000}.{4f7c3c0e-5a2d-4b1e-9c3a-7d2e8f1a6b90}",
    "{0.0.1.00000000}.{d1a2b3c4-0000-4000-8000-000000000002}",
};

}  // namespace standin
}  // namespace korr::qor::platform
