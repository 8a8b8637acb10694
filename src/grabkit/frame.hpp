// What a capturer hands out: one picture in one of the library's layouts,
// or an audio frame.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "grabkit/frame/audio.hpp"

namespace orvex::grabkit {

enum class FrameType {
  YUV,   // luma plane, then chroma plane
  RGB,   // 3 bytes a pixel: R, G, B
  BGR,   // 3 bytes a pixel: B, G, R (an opaque picture packed in its own byte order)
  RGBx,  // R, G, B, a byte to ignore
  XBGR,  // a byte to ignore, B, G, R
  BGRx,  // B, G, R, a byte to ignore
  BGR0,  // B, G, R, a zero byte
  BGRA,  // B, G, R, A, rows packed without padding
  RGBA,  // R, G, B, A (255 where the picture has no alpha), rows packed without padding
};

struct VideoFrame {
  FrameType type = FrameType::BGRA;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> data;    // YUV: the luma plane
  std::vector<std::uint8_t> chroma;  // YUV only
};

using ScreenFrame = std::variant<VideoFrame, SystemAudioFrame>;

}  // namespace orvex::grabkit

#include <limits>

#include "base/channel.hpp"

namespace orvex::grabkit {

// The capturer's frame queue: first in, first out, several senders, one
// receiver, never full.
using FrameQueueSender = Sender<ScreenFrame>;
using FrameQueueReceiver = Receiver<ScreenFrame>;

inline std::pair<FrameQueueSender, FrameQueueReceiver> make_frame_queue() {
  return make_channel<ScreenFrame>(std::numeric_limits<std::size_t>::max());
}

}  // namespace orvex::grabkit
