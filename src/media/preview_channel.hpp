// The preview channel: one place, each item one complete 480 x 270 JPEG file.
#pragma once

#include <cstdint>
#include <vector>

#include "base/channel.hpp"

namespace orvex {

using PreviewJpeg = std::vector<std::uint8_t>;
using PreviewSender = Sender<PreviewJpeg>;
using PreviewReceiver = Receiver<PreviewJpeg>;

inline constexpr std::size_t kPreviewChannelCapacity = 1;
inline constexpr std::uint32_t kPreviewWidth = 480;
inline constexpr std::uint32_t kPreviewHeight = 270;
inline constexpr std::size_t kPreviewFrameBytes = std::size_t{kPreviewWidth} * kPreviewHeight * 3;

inline std::pair<PreviewSender, PreviewReceiver> make_preview_channel() {
  return make_channel<PreviewJpeg>(kPreviewChannelCapacity);
}

}  // namespace orvex
