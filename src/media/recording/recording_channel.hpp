// The recording frame channel and the counters of one recording, shared by
// the engine, the pipeline that feeds the channel and the encoder that drains
// it, and the outlet through which a running composition feeds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

// Where a running composition's recording reader delivers its pictures. The
// pipeline owns it and attaches a recording's feed while ffmpeg runs, so that
// a recording starts and stops without a new ffmpeg.
class RecordingOutlet {
 public:
  void attach(RecordingFeed feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  // Drops the outlet's sender of the recording channel.
  void detach() {
    std::lock_guard lock(mutex_);
    feed_.reset();
  }
  // Offers a yuv420p picture taken at `taken` without waiting: one of
  // another size than the attached feed's (the idle branch's small
  // pictures, or those from before a change of size) is left out, and one
  // that finds the channel full counts as dropped.
  void offer(const std::uint8_t* data, std::size_t size, std::chrono::steady_clock::time_point taken) const {
    std::lock_guard lock(mutex_);
    if (!feed_ || size != recording_picture_bytes(feed_->width, feed_->height)) return;
    // A recording that ended by itself takes nothing more.
    if (feed_->frames.is_closed()) return;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    CaptureFrame frame{taken, std::move(bytes), feed_->width, feed_->height, true};
    if (feed_->frames.try_send(std::move(frame)) == OfferResult::full && feed_->stats)
      feed_->stats->frames_dropped.fetch_add(1);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RecordingFeed> feed_;
};

}  // namespace orvex
