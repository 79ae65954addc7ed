/*
 * Keeps a device list up to date from the add and remove messages of a GStreamer device monitor.
 * The constructor sets up the filter and the bus watch, start lets the monitor announce devices,
 * and onBusMessage passes each added or removed device to the shared Listing. Readers get a copy
 * made under the lock, so a later change does not touch what they hold.
 */
#include "cDynamicDeviceLister.h"

#include <algorithm>

#include "core/QorLog.h"
#include "qor/GstRef.h"

namespace korr::qor {

cDynamicDeviceLister::cDynamicDeviceLister() : listing(std::make_shared<Listing>()), monitor(makeMonitor()) {
  gst_device_monitor_add_filter(monitor.get(), "Source", nullptr);
  // The watch gets a heap copy of the shared pointer, which the lambda deletes when the context
  // releases the data. A bare pointer would not keep the listing alive.
  busWatchId = attachBusWatch(monitor.get(), &cDynamicDeviceLister::onBusMessage, new std::shared_ptr<Listing>(listing),
                              [](gpointer share) { delete static_cast<std::shared_ptr<Listing>*>(share); });
}

cDynamicDeviceLister::~cDynamicDeviceLister() {
  // No new announcement is handled after this; one in flight keeps the
  // listing through the watch's share.
  g_source_remove(busWatchId);
  if (running) stop();
  gst_device_monitor_stop(monitor.get());
}

bool cDynamicDeviceLister::start() {
  if (running) return true;
  if (!gst_device_monitor_start(monitor.get())) {
    QOR_LOG() << "Fail to start input device monitoring";
    return false;
  }
  running = true;
  return true;
}

// The list is left as it stands, so getDevices still answers with the last known devices after a
// stop.
bool cDynamicDeviceLister::stop() {
  if (running) {
    running = false;
    QOR_LOG() << "Stop device monitoring";
    gst_device_monitor_stop(monitor.get());
  }
  return true;
}

std::shared_ptr<InputDeviceList> cDynamicDeviceLister::getDevices() {
  std::lock_guard lock(listing->lock);
  return std::make_shared<InputDeviceList>(listing->devices);
}

gboolean cDynamicDeviceLister::onBusMessage(GstBus*, GstMessage* message, gpointer share) {
  Listing* lister = static_cast<std::shared_ptr<Listing>*>(share)->get();
  gst::Ref<GstDevice> device;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
      gst_message_parse_device_added(message, device.out());
      if (device) lister->deviceAdded(device.get());
      break;
    case GST_MESSAGE_DEVICE_REMOVED:
      gst_message_parse_device_removed(message, device.out());
      if (device) lister->deviceRemoved(device.get());
      break;
    case GST_MESSAGE_DEVICE_CHANGED: {
      gst::Ref<GstDevice> previous;
      gst_message_parse_device_changed(message, device.out(), previous.out());
      InputDevice record;
      if (device) toInputDevice(device.get(), record);
      break;
    }
    default: break;
  }
  return G_SOURCE_CONTINUE;
}

// The only writer of the list, so it may read it without the lock.
void cDynamicDeviceLister::Listing::deviceAdded(GstDevice* device) {
  InputDevice record;
  if (!toInputDevice(device, record)) return;
  // A new start of the monitor announces every present device once more.
  if (std::find(devices.begin(), devices.end(), record) != devices.end()) return;
  QOR_LOG() << "Detected new input device [" << record.name << "], type: [" << record.type << "]";
  // Taken only for the change itself, so getDevices does not wait while toInputDevice creates
  // elements.
  std::lock_guard guard(lock);
  devices.push_back(std::move(record));
}

void cDynamicDeviceLister::Listing::deviceRemoved(GstDevice* device) {
  InputDevice record;
  if (!toInputDevice(device, record)) return;
  // Only id, name and type are compared, so a monitor is still found if its size or hdr state
  // differs from the listed record.
  auto found = std::find_if(devices.begin(), devices.end(), [&](const InputDevice& listed) {
    return listed.id == record.id && listed.name == record.name && listed.type == record.type;
  });
  if (found == devices.end()) {
    QOR_LOG() << "Impossible to remove the device [" << record.name << "]. Device not found in the device list";
    return;
  }
  QOR_LOG() << "Removed input device [" << record.name << "], type: [" << record.type << "]";
  std::lock_guard guard(lock);
  devices.erase(found);
}

}  // namespace korr::qor
