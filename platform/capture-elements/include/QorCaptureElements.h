#pragma once

// Stand-ins of the capture elements the launch descriptions name:
// d3d11screencapturesrc, gdiscreencapsrc, ksvideosrc, wasapisrc and
// wasapi2src. They take the properties and value forms the capture fragments
// write and produce live raw media: the screen captures BGRA (d3d11) or BGR
// (GDI) at the monitor's or window's size, at any frame rate downstream asks
// for up to kScreenMaxFramerate (30 when nothing asks), the camera YUY2
// 1280x720 at 30, the sound elements 48 kHz stereo F32LE in 10 ms buffers.
// Buffers are stamped with the running time their period began at. The
// pictures are one colour, but a screen's change from one to the next in a
// 32-pixel square at the top left corner (so that an encoder codes something
// in each); a screen picture that could not be handed out within 250 ms is
// skipped. They fail where the real ones fail: a rate beyond the
// screen's cannot be negotiated (the element posts "Internal data stream
// error." with "not-negotiated" in its debug text); a monitor index outside the
// monitors, or a window handle that names no capturable window, posts an
// element error holding "Failed to prepare capture object with given
// configuration, monitor-index: N" and the start fails; an unknown device path
// or id fails with a resource error.
//
// Monitors: QOR_STANDIN_MONITORS lists them as WIDTHxHEIGHT separated by
// commas, index 0 first (monitor index -1 is the primary, 0); unset, there is
// one monitor of 1920x1080. Windows come from the platform's window services.
//
// Capture devices: a device provider (registered with the elements, unless
// the registry holds a real provider of capture devices) announces the
// devices of the file named by QOR_STANDIN_DEVICES to the framework's device
// monitor, one device per line; blank lines and lines starting with '#' are
// skipped. Fields are separated by tabs, the display name is the rest of the
// line:
//
//   classes <TAB> factory <TAB> property <TAB> value <TAB> fields <TAB> name
//
// classes: the device classes ("Video/Source", "Audio/Source",
// "Source/Monitor"); factory: the element factory of its capture element
// (the provider announces a line of any factory, but the engine's device
// listers keep only the factories of their table of usable ones; of these
// stand-ins ksvideosrc, wasapisrc and d3d11screencapturesrc, so a wasapi2src
// or gdiscreencapsrc line is announced and not listed);
// property and value: the one element property that selects the device and
// its value (a text property takes the value byte for byte, blanks, quotes
// and backslashes included; other types read it in the framework's
// serialised form); fields: the device's property structure in the
// framework's text form without its name ("display.size.width=(int)1920,
// display.size.height=(int)1080"), or "-" for none. A device's element is
// made by its factory with exactly that property set; one whose element
// cannot be made or takes no such property makes no element. While started,
// the provider reads the file again every few tens of milliseconds and
// announces each device that went (device-removed) and each that came
// (device-added); a changed line is both. The capture elements also accept
// the fixture's devices as their device path or id. Unset, or with a file
// that cannot be read, there are no devices.

#include <array>

namespace korr::qor::platform {

// Registers each stand-in element whose name the registry lacks, and the
// device provider; answers how many it registered. Safe to call more than
// once.
int registerCaptureElements();

namespace standin {

inline constexpr const char* kMonitorsVariable = "QOR_STANDIN_MONITORS";
inline constexpr const char* kDevicesVariable = "QOR_STANDIN_DEVICES";
inline constexpr const char* kDeviceProviderName = "qorstandindeviceprovider";
// What the stand-in displays refresh at: the highest rate a screen or window
// capture delivers.
inline constexpr int kScreenMaxFramerate = 240;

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
