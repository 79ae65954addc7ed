#pragma once

// What more than one stand-in element uses: the screens' capture targets
// and caps (d3d11screencapturesrc, gdiscreencapsrc), the sound inputs' caps
// (wasapisrc, wasapi2src), the devices a camera or sound input accepts
// (ksvideosrc, wasapisrc), and the pad templates, metadata and property
// flags of all of them.

#include <gst/gst.h>

#include <array>
#include <cstring>

#include "StandinDevices.h"

namespace korr::qor::platform::capture {

inline constexpr const char* kPrepareFailed =
    "Failed to prepare capture object with given configuration, monitor-index: %d";

struct Size {
  gint width;
  gint height;
};

// The monitor (index -1 is the primary) or window to capture; false when
// there is no such capture target.
bool captureTarget(gint monitorIndex, guint64 windowHandle, Size& size);

// A screen capture takes whatever rate it is asked for, up to what the
// stand-in display refreshes at; 30 when nothing asks.
GstCaps* screenCaps(const char* format, Size size);

GstCaps* soundCaps();

template <size_t N>
bool knownDevice(const gchar* wanted, const std::array<const char*, N>& known, const char* factory,
                 const char* property) {
  if (!wanted || !*wanted) return true;  // the default device
  for (const char* entry : known)
    if (std::strcmp(entry, wanted) == 0) return true;
  return standin::fixtureHasDevice(factory, property, wanted);
}

extern GstStaticPadTemplate videoTemplate;
extern GstStaticPadTemplate soundTemplate;

void setMetadata(gpointer klass, GstStaticPadTemplate* pads, const char* longName, const char* kind);

inline constexpr auto kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

}  // namespace korr::qor::platform::capture
