#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace qortest {

// Test-only elements under the hardware encoders' names (nvh264enc,
// nvd3d11h265enc, nvh265enc, mfh265enc, qsvh265enc) that accept the
// properties the engine writes for them and link raw video to H.264 or
// H.265, so that the encoder choice and the launch descriptions can be
// checked where the hardware is absent. They never encode.
bool registerHwEncoderStandIn(const std::string& name);
// Takes the name out of the registry again.
void removeHwEncoderStandIn(const std::string& name);

// Registers the given stand-ins for its lifetime.
class ScopedHwEncoders {
 public:
  explicit ScopedHwEncoders(std::initializer_list<std::string> names)
      : ScopedHwEncoders(std::vector<std::string>(names)) {}
  explicit ScopedHwEncoders(std::vector<std::string> names);
  ~ScopedHwEncoders();
  ScopedHwEncoders(const ScopedHwEncoders&) = delete;
  ScopedHwEncoders& operator=(const ScopedHwEncoders&) = delete;

 private:
  std::vector<std::string> registered;
};

}  // namespace qortest
