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
// called from any thread, and the lister may go away while an announcement
// is being handled there.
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
  // The list and what the bus watch needs of it. The watch holds a share of
  // its own, so a handler still running on the context's thread when the
  // lister is destroyed finds it alive.
  struct Listing {
    std::mutex lock;
    InputDeviceList devices;
    void deviceAdded(GstDevice* device);
    void deviceRemoved(GstDevice* device);
  };
  static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer listing);

  std::shared_ptr<Listing> listing;
  gst::Ref<GstDeviceMonitor> monitor;
  guint busWatchId = 0;
  std::atomic<bool> running{false};
};

}  // namespace korr::qor
