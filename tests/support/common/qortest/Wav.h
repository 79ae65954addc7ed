#pragma once

#include <cstdint>
#include <string>

namespace qortest {

// A mono 16-bit PCM WAV file of the rate, a tenth of a second long.
inline std::string wavFile(uint32_t rate) {
  const uint32_t samples = rate / 10;
  const uint32_t dataBytes = samples * 2;
  std::string wav;
  auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  wav += "RIFF";
  put(36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(16, 4);  // format chunk size
  put(1, 2);   // PCM
  put(1, 2);   // one channel
  put(rate, 4);
  put(rate * 2, 4);  // bytes per second
  put(2, 2);         // bytes per frame
  put(16, 2);        // bits per sample
  wav += "data";
  put(dataBytes, 4);
  for (uint32_t i = 0; i < samples; ++i) put((i * 97) & 0x3FFF, 2);
  return wav;
}

}  // namespace qortest
