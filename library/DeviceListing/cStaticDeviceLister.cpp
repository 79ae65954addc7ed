#include "cStaticDeviceLister.h"

#include "core/QorLog.h"
#include "qor/GstRef.h"

namespace korr::qor {

cStaticDeviceLister::cStaticDeviceLister()
    : mainLoop(g_main_loop_new(nullptr, FALSE)), monitor(makeMonitor()), devices(std::make_shared<InputDeviceList>()) {
  busWatchId = attachBusWatch(monitor.get(), &cStaticDeviceLister::onBusMessage, this);
}

cStaticDeviceLister::~cStaticDeviceLister() {
  gst_device_monitor_stop(monitor.get());
  monitor = nullptr;
  g_source_remove(busWatchId);
  g_main_loop_unref(mainLoop);
}

std::shared_ptr<InputDeviceList> cStaticDeviceLister::getDevices() {
  gst_device_monitor_add_filter(monitor.get(), "Source", nullptr);
  if (!gst_device_monitor_start(monitor.get())) {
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
    gst::Ref<GstDevice> device;
    gst_message_parse_device_added(message, device.out());
    InputDevice record;
    if (device && toInputDevice(device.get(), record)) lister->devices->push_back(std::move(record));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace korr::qor
