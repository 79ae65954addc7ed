#include "InputDevice.h"

#include "core/QorTextUtils.h"

namespace korr::qor {

std::string formatSourceDeviceList(const InputDeviceList& devices, bool plain) {
  // A name or an id that is no UTF-8 would make the whole JSON form
  // unreadable; the plain form gives every byte as the system has it.
  auto text = [plain](const std::string& value) { return plain ? value : escapeJsonText(value); };
  std::string out = "source-devices-list-begin\n[\n";
  bool first = true;
  for (const auto& device : devices) {
    if (!first) out += ",\n";
    first = false;
    out += "{\"name\": \"" + text(device.name) + "\"";
    out += ", \"type\": \"" + text(device.type) + "\"";
    out += ", \"module\": \"" + text(device.module) + "\"";
    if (device.idx) out += ", \"idx\": \"" + std::to_string(*device.idx) + "\"";
    out += ", \"id\": \"" + text(device.id) + "\"";
    if (device.uid) out += ", \"uid\": \"" + text(*device.uid) + "\"";
    if (device.width) out += ", \"width\": \"" + std::to_string(*device.width) + "\"";
    if (device.height) out += ", \"height\": \"" + std::to_string(*device.height) + "\"";
    if (device.hdr) out += std::string(", \"hdr\": \"") + (*device.hdr ? "true" : "false") + "\"";
    out += "}";
  }
  out += "\n]\nsource-devices-list-end\n";
  return out;
}

}  // namespace korr::qor
