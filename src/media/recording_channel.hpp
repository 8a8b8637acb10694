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

inline constexpr std::size_t kRecordingChannelCapacity = 8;

inline std::pair<FrameSender, FrameReceiver> make_recording_channel() {
  return make_channel<CaptureFrame>(kRecordingChannelCapacity);
}

// What the pipeline needs to send the composed programme into a recording:
// the picture size and rate the encoder expects (already made even).
struct RecordingFeed {
  FrameSender frames;
  std::shared_ptr<RecordingStats> stats;
  std::uint32_t width = 2;
  std::uint32_t height = 2;
  std::uint32_t fps = 1;
};

}  // namespace orvex
