// An audio frame of the system-audio loopback.
#pragma once

#include <cstdint>
#include <vector>

namespace orvex::grabkit {

struct AudioFrame {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

}  // namespace orvex::grabkit
