// Camera frames in their native layouts turned into tightly packed RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/v4l2/camera_layer.hpp"

namespace orvex {

// The frame as exactly width x height x 4 bytes of RGBA, rows of width x 4.
// A failure reads "Could not process frame <layout> to RGBA: <reason>".
// Every buffer is checked against the size it must hold before it is read;
// a decoded picture larger than the frame's size is cut to it.
Result<std::vector<std::uint8_t>> camera_frame_to_rgba(const camera::NativeFrame& frame);

// The building blocks, for callers that know their buffers hold enough.
// BT.601 limited range in 8-bit fixed point.
void yuyv_to_rgba(const std::uint8_t* yuyv, std::size_t groups, std::uint8_t* rgba);  // 2 pixels a group
void nv12_to_rgba(const std::uint8_t* nv12, std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4
};
// One JPEG image decoded with libjpeg-turbo. A stream cut short inside its
// image data completes (the missing part is filled in by the decoder).
Result<DecodedPicture> decode_jpeg_rgba(std::span<const std::uint8_t> jpeg);

}  // namespace orvex
