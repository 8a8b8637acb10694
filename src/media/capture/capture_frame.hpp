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

// How a frame that is not YUV lays out its pixels.
enum class FramePixels : std::uint8_t {
  rgba,  // R, G, B, A: 4 bytes a pixel
  bgr,   // B, G, R, opaque: 3 bytes a pixel, as a screen's grab comes packed
};

inline constexpr std::size_t bytes_per_pixel(FramePixels pixels) { return pixels == FramePixels::bgr ? 3 : 4; }

struct CaptureFrame {
  // Read from the monotonic clock just before the frame is offered.
  std::chrono::steady_clock::time_point timestamp;
  // Shared and never changed after sending. With is_yuv false: tightly packed
  // pixels as `pixels` says, rows top to bottom, exactly width * height *
  // bytes_per_pixel(pixels) bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_yuv = false;
  FramePixels pixels = FramePixels::rgba;
};

inline constexpr std::size_t kFrameChannelCapacity = 2;

using FrameSender = Sender<CaptureFrame>;
using FrameReceiver = Receiver<CaptureFrame>;

inline std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  return make_channel<CaptureFrame>(kFrameChannelCapacity);
}

}  // namespace orvex
