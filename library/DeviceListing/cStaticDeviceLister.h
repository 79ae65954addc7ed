#pragma once

#include <gst/gst.h>

#include <memory>

#include "cDeviceLister.h"

namespace korr::qor {

// Lists the devices once. getDevices runs the default main context on the
// calling thread until the monitor's announcements are handled, so it must
// be called on a thread that may run that context, and once per lister.
class cStaticDeviceLister : public cDeviceLister {
 public:
  cStaticDeviceLister();
  ~cStaticDeviceLister() override;
  cStaticDeviceLister(const cStaticDeviceLister&) = delete;
  cStaticDeviceLister& operator=(const cStaticDeviceLister&) = delete;

  std::shared_ptr<InputDeviceList> getDevices() override;

 private:
  static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static gboolean onIdleQuit(gpointer loop);

  GMainLoop* mainLoop = nullptr;
  gst::Ref<GstDeviceMonitor> monitor;
  guint busWatchId = 0;
  std::shared_ptr<InputDeviceList> devices;
};

}  // namespace korr::qor
