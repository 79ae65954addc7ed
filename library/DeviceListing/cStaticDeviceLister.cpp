#include "cStaticDeviceLister.h"

#include "core/QorLog.h"

namespace korr::qor {

cStaticDeviceLister::cStaticDeviceLister()
    : mainLoop(g_main_loop_new(nullptr, FALSE)),
      monitor(makeMonitor()),
      devices(std::make_shared<InputDeviceList>()) {
  busWatchId = attachBusWatch(monitor, &cStaticDeviceLister::onBusMessage, this);
}

cStaticDeviceLister::~cStaticDeviceLister() {
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  g_source_remove(busWatchId);
  g_main_loop_unref(mainLoop);
}

std::shared_ptr<InputDeviceList> cStaticDeviceLister::getDevices() {
  gst_device_monitor_add_filter(monitor, "Source", nullptr);
  if (!gst_device_monitor_start(monitor)) {
    QOR_LOG() << "Failed to start device monitor!";
    return devices;
  }
  // The devices present at the start are announced on the bus by now; the
  // watch runs at the default priority and this at the idle one, so every
  // pending announcement is handled before the loop ends.
  g_idle_add(&cStaticDeviceLister::onIdleQuit, mainLoop);
  g_main_loop_run(mainLoop);
  return devices;
}

gboolean cStaticDeviceLister::onIdleQuit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean cStaticDeviceLister::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
  auto* lister = static_cast<cStaticDeviceLister*>(self);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
    GstDevice* device = nullptr;
    gst_message_parse_device_added(message, &device);
    InputDevice record;
    if (device && toInputDevice(device, record)) lister->devices->push_back(std::move(record));
    if (device) gst_object_unref(device);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace korr::qor
