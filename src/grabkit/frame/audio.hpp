// A buffer of the sound the machine plays, as the system-audio loopback
// delivers it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace orvex::grabkit {

enum class SampleType { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
std::size_t sample_size(SampleType type);

struct SystemAudioFrame {
  SampleType format = SampleType::F32;
  std::uint16_t channels = 0;    // samples of every channel interleaved
  std::vector<std::uint8_t> data;  // as the device delivered it
  std::size_t sample_count = 0;  // whole sample frames in data
  std::uint32_t sample_rate = 0;  // per second per channel
  std::chrono::system_clock::time_point timestamp;

  // sample_count is the length of data over (sample size x channels),
  // rounded down. Fails for 0 channels, which have no sample frames.
  static Result<SystemAudioFrame> make(SampleType format, std::uint16_t channels, std::vector<std::uint8_t> data,
                                       std::uint32_t sample_rate, std::chrono::system_clock::time_point timestamp);
};

}  // namespace orvex::grabkit
