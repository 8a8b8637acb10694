// One captured picture and the bounded channel that carries it from a
// capture worker to the pipeline's feeder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/channel.hpp"

namespace orvex {

struct CaptureFrame {
  // Read from the monotonic clock just before the frame is offered.
  std::chrono::steady_clock::time_point timestamp;
  // Shared and never changed after sending. With is_yuv false: tightly packed
  // RGBA, rows top to bottom, exactly width * height * 4 bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_yuv = false;
};

inline constexpr std::size_t kFrameChannelCapacity = 2;

using FrameSender = Sender<CaptureFrame>;
using FrameReceiver = Receiver<CaptureFrame>;

inline std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  return make_channel<CaptureFrame>(kFrameChannelCapacity);
}

}  // namespace orvex
