// The feeder of one capture input: takes the source's frames, brings them to
// the input size and writes them as raw RGBA to ffmpeg over loopback TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/capture/capture_frame.hpp"
#include "media/pipeline/frame_resize.hpp"
#include "platform/sys/loopback_tcp.hpp"

namespace orvex {

// A source's frame receiver, shared so that the feeder of each rebuild can
// read from it in turn; a feeder that ends leaves the channel open.
using SharedFrameReceiver = std::shared_ptr<FrameReceiver>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the feeder writes for each frame, kept apart from the socket.
class FeederFrames {
 public:
  FeederFrames(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  // The bytes to write for `frame`, or nothing when it is dropped (YUV data,
  // a buffer that does not hold the picture its size states). A frame of the
  // input size is passed on as it is, without a copy.
  std::optional<std::span<const std::uint8_t>> prepare(const CaptureFrame& frame);

 private:
  std::uint32_t width_, height_;
  std::optional<TriangleResizer> resizer_;
  std::vector<std::uint8_t> out_;
};

// The thread body. Waits for ffmpeg's connection in short steps so that a
// stop is seen even when ffmpeg never connects; then forwards frames until
// the stop flag is set, the channel has no sender left or a write fails.
void frame_feeder_thread(platform::sys::LoopbackListener listener, SharedFrameReceiver frames, std::uint32_t width,
                         std::uint32_t height, StopFlag stop);

}  // namespace orvex
