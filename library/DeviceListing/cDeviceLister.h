#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>

#include "InputDevice.h"
#include "qor/GstRef.h"

namespace korr::qor {

// Capture devices from the framework's device monitor.
class cDeviceLister {
 public:
  virtual ~cDeviceLister() = default;
  virtual std::shared_ptr<InputDeviceList> getDevices() = 0;

  // What tells the device's capture element from a fresh element of the same
  // factory: the serialised values of the properties that differ, one after
  // the other. Empty when nothing differs; none when no element can be made.
  static std::optional<std::string> getDeviceId(GstDevice* device);
  // Fills a fresh record; answers whether the engine can capture from the
  // device (its element is one the capture sources write).
  static bool toInputDevice(GstDevice* device, InputDevice& record);

 protected:
  // A new monitor of the source devices' announcements (show-all-devices
  // off) and its bus watch on the default main context itself, whatever
  // context the calling thread has pushed: that is the one the listers run.
  // The context releases the data (releaseData, if any) once the watch is
  // removed and no call of onMessage is in flight any more.
  static gst::Ref<GstDeviceMonitor> makeMonitor();
  static guint attachBusWatch(GstDeviceMonitor* monitor, GstBusFunc onMessage, gpointer data,
                              GDestroyNotify releaseData = nullptr);
};

}  // namespace korr::qor
