#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korr::qor {

// One capture device the engine can use, as the listings report it.
struct InputDevice {
  std::string name;
  std::string type;  // "video", "monitor" or "audio"
  std::string module;
  std::string id;  // what the capture sources write back into the element
  std::string factoryName;
  std::optional<std::string> uid;
  std::optional<int32_t> idx;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<bool> hdr;

  bool operator==(const InputDevice&) const = default;
};

using InputDeviceList = std::vector<InputDevice>;

// The command line's printable form of a device list. Every value stands in
// double quotes; the JSON form (plain false) escapes the texts, the plain
// form writes them as they are.
std::string formatSourceDeviceList(const InputDeviceList& devices, bool plain);

}  // namespace korr::qor
