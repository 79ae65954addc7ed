/*
 * Works out what the capture elements can capture and builds the caps they offer. A target is
 * either a window, measured through the window services, or an entry in a monitor list read from
 * the environment. The list is read anew on each monitor lookup, so a changed variable takes
 * effect at the next one.
 */
#include "StandinCommon.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QorCaptureElements.h"
#include "qor/platform/WindowsServices.h"

namespace korr::qor::platform::capture {
namespace {

// ---- what the stand-ins see of the machine

std::vector<Size> standinMonitors() {
  std::vector<Size> monitors;
  const char* configured = std::getenv(standin::kMonitorsVariable);
  // An unset variable gives one monitor, but one set to an empty string gives none, and then every
  // monitor index fails.
  std::string text = configured ? configured : "1920x1080";
  size_t from = 0;
  // For "1920x1080,800x600" the first item ends at 9 and the next starts at 10; it ends at the
  // text size, 17, so from becomes 18 and the loop stops.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(from, comma - from);
    int width = 0, height = 0;
    // Items that do not read as two positive numbers are dropped, which moves later monitors down
    // by one index.
    if (std::sscanf(item.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0)
      monitors.push_back({width, height});
    from = comma + 1;
  }
  return monitors;
}

}  // namespace

bool captureTarget(gint monitorIndex, guint64 windowHandle, Size& size) {
  if (windowHandle != 0) {
    auto& windows = windowServices();
    // A process id of 0 is taken to mean that no such window exists.
    if (windows.windowProcessId(windowHandle) == 0) return false;
    auto rect = windows.windowRect(windowHandle);
    if (!rect || rect->right <= rect->left || rect->bottom <= rect->top) return false;
    // A rectangle from (100, 50) to (740, 530) gives 640x480; empty or inverted ones were refused
    // above.
    size = {static_cast<gint>(rect->right - rect->left), static_cast<gint>(rect->bottom - rect->top)};
    return true;
  }
  const auto monitors = standinMonitors();
  // The primary monitor is the first one listed. Other negative values stay negative and are
  // refused next.
  const gint index = monitorIndex == -1 ? 0 : monitorIndex;
  if (index < 0 || static_cast<size_t>(index) >= monitors.size()) return false;
  size = monitors[static_cast<size_t>(index)];
  return true;
}

GstCaps* screenCaps(const char* format, Size size) {
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format, "width", G_TYPE_INT, size.width, "height",
                             G_TYPE_INT, size.height, "framerate", GST_TYPE_FRACTION_RANGE, 1, G_MAXINT,
                             standin::kScreenMaxFramerate, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

GstCaps* soundCaps() {
  // The mask 0x3 sets two bits, front left and front right, and must agree with the channel count
  // of 2.
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, "channel-mask", GST_TYPE_BITMASK,
                             G_GUINT64_CONSTANT(0x3), nullptr);
}

GstStaticPadTemplate videoTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate soundTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

// The static metadata call keeps the string pointers without copying, so callers must pass strings
// that outlive the class, such as literals.
void setMetadata(gpointer klass, GstStaticPadTemplate* pads, const char* longName, const char* kind) {
  auto* elementClass = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(elementClass, pads);
  gst_element_class_set_static_metadata(elementClass, longName, kind, "Stand-in capture source producing live media",
                                        "Corvant");
}

}  // namespace korr::qor::platform::capture
