/*
 * Works out how many bytes a sample takes and builds audio frames whose sample_count is derived
 * from the buffer length.
 */
#include "grabkit/frame/audio.hpp"

namespace orvex::grabkit {

std::size_t sample_size(SampleType type) {
  switch (type) {
    case SampleType::I8:
    case SampleType::U8: return 1;
    case SampleType::I16:
    case SampleType::U16: return 2;
    case SampleType::I32:
    case SampleType::U32:
    case SampleType::F32: return 4;
    case SampleType::I64:
    case SampleType::U64:
    case SampleType::F64: return 8;
  }
  // Reached only by a value outside the enumerators; a non-zero size keeps the division in make
  // defined.
  return 1;
}

Result<SystemAudioFrame> SystemAudioFrame::make(SampleType format, std::uint16_t channels,
                                                std::vector<std::uint8_t> data, std::uint32_t sample_rate,
                                                std::chrono::system_clock::time_point timestamp) {
  if (channels == 0) return fail("an audio frame of 0 channels has no sample frames");
  SystemAudioFrame frame;
  frame.format = format;
  frame.channels = channels;
  // Counted before data is moved from on the next line. For example, 4096 bytes of F32 in 2
  // channels give 4096 / (4 x 2) = 512.
  frame.sample_count = data.size() / (sample_size(format) * channels);
  frame.data = std::move(data);
  frame.sample_rate = sample_rate;
  frame.timestamp = timestamp;
  return frame;
}

}  // namespace orvex::grabkit
