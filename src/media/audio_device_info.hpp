#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// One audio input or output as listed to the page.
struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

}  // namespace orvex
