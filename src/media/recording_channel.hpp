// The recording frame channel and the counters of one recording, shared by
// the engine, the pipeline that feeds the channel and the encoder that drains it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/capture/capture_frame.hpp"

namespace orvex {

struct RecordingStats {
  std::atomic<std::uint64_t> frames_written{0};  // written whole to the recording's ffmpeg
  // Frames of the wrong length (the encoder), and programme frames that found
  // the channel still full after a short wait (the pipeline).
  std::atomic<std::uint64_t> frames_dropped{0};
};

// Pictures waiting for the recording's ffmpeg: a few, so that a slow
// encoder costs pictures rather than time.
inline constexpr std::size_t kRecordingChannelCapacity = 4;

// The bytes of one recording picture: 4:2:0 (yuv420p) of an even size.
inline std::size_t recording_picture_bytes(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width} * height * 3 / 2;
}

inline std::pair<FrameSender, FrameReceiver> make_recording_channel() {
  return make_channel<CaptureFrame>(kRecordingChannelCapacity);
}

// What the pipeline needs to send the composed programme into a recording:
// the picture size and rate the encoder expects (already made even). The
// pictures are yuv420p (CaptureFrame::is_yuv), stamped when they left the
// composition.
struct RecordingFeed {
  FrameSender frames;
  std::shared_ptr<RecordingStats> stats;
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint32_t fps = 1;
};

}  // namespace orvex
