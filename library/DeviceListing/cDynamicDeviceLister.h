#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "cDeviceLister.h"

namespace korr::qor {

// Keeps the device list current from the monitor's announcements while
// monitoring runs. The announcements are handled where the default main
// context runs (the main thread's loop in web API mode); getDevices may be
// called from any thread.
class cDynamicDeviceLister : public cDeviceLister {
 public:
  cDynamicDeviceLister();
  ~cDynamicDeviceLister() override;
  cDynamicDeviceLister(const cDynamicDeviceLister&) = delete;
  cDynamicDeviceLister& operator=(const cDynamicDeviceLister&) = delete;

  bool start();
  bool stop();
  // A copy of the list as it stands.
  std::shared_ptr<InputDeviceList> getDevices() override;

 private:
  static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  void deviceAdded(GstDevice* device);
  void deviceRemoved(GstDevice* device);

  gst::Ref<GstDeviceMonitor> monitor;
  guint busWatchId = 0;
  std::shared_ptr<InputDeviceList> devices;
  std::atomic<bool> running{false};
  std::mutex devicesLock;
};

}  // namespace korr::qor
