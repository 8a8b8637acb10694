// The feeder of one capture input: takes the source's frames, brings them to
// the input size and pixel layout and writes them raw to ffmpeg through a
// picture pipe (platform/sys/picture_pipe: vmsplice, only ffmpeg copies).
//
// One thread per capture input, "orvex-pipe-<n>". Frames come from the
// source's FrameInlet, whose receiver a restarted capture replaces in place,
// are resized by TriangleResizer and written at exactly the input's declared
// rate by FramePacer from the first picture ffmpeg takes on. The first one
// shows the source as it is now (a frame taken at most a quarter second
// before the feeder started: the one another feeder of the inlet shows, or
// the capture's next), waited for up to a second; only then an older one or
// a placeholder (black for a screen, transparent otherwise). Then the newest
// good frame at each tick, repeated when none came, the others dropped. While ffmpeg reads slower than the rate
// it writes back to back and takes what came meanwhile before each write. A
// capture that ends or sends frames it cannot show leaves its last good
// picture on, so a slow, still, late or failed source never holds up the
// programme.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "media/capture/capture_frame.hpp"
#include "media/capture/frame_resize.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

// Where a source's frames come from: the receiver of its current capture,
// replaced in place when the capture is started anew, so that a running
// feeder goes on with the new capture's frames without a new ffmpeg. Shared
// so that the feeder of each rebuild reads from it in turn; a feeder that
// ends leaves the channel open.
class FrameInlet {
 public:
  explicit FrameInlet(FrameReceiver receiver) : receiver_(std::make_shared<FrameReceiver>(std::move(receiver))) {}
  void replace(FrameReceiver receiver);
  std::shared_ptr<FrameReceiver> current() const;
  // The newest frame a feeder showed, with which the next run's feeder
  // starts while it is still current, so that a rebuild never blanks a
  // source for a moment.
  void remember(const CaptureFrame& shown);
  std::optional<CaptureFrame> last_shown() const;
  // A frame one feeder took from the channel, for every other feeder of the
  // inlet (two runs compose side by side during a change-over, and each
  // frame goes to one reader of the channel only). Answers its number.
  std::uint64_t share(const CaptureFrame& frame);
  // The newest frame shared after number `seen`, which becomes its number.
  std::optional<CaptureFrame> shared_after(std::uint64_t& seen) const;
  std::uint64_t shared_count() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<FrameReceiver> receiver_;
  std::optional<CaptureFrame> last_shown_;
  std::optional<CaptureFrame> last_shared_;
  std::uint64_t shared_ = 0;
};
using SharedFrameReceiver = std::shared_ptr<FrameInlet>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the feeder writes for each frame, kept apart from the socket.
class FeederFrames {
 public:
  FeederFrames(std::uint32_t width, std::uint32_t height, FramePixels pixels = FramePixels::rgba)
      : width_(width), height_(height), pixels_(pixels) {}

  // The bytes to write for `frame`, or nothing when it is dropped (YUV data,
  // a buffer that does not hold the picture its size states). A frame of the
  // input size and layout is passed on as it is, without a copy. Converted
  // pictures take turns in two buffers, so the bytes returned stay unchanged
  // until the next but one picture is prepared.
  std::optional<std::span<const std::uint8_t>> prepare(const CaptureFrame& frame);

 private:
  std::uint32_t width_, height_;
  FramePixels pixels_;
  std::optional<TriangleResizer> resizer_;
  std::vector<std::uint8_t> out_[2];
  int turn_ = 0;
};

// The ticks at which a feeder writes: `fps` a second from a start, late
// ticks made up at once, but a schedule more than a second behind starts again.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxLag = std::chrono::seconds(1);

  FramePacer(std::uint32_t fps, Clock::time_point start);
  Clock::time_point next() const { return next_; }
  Clock::duration interval() const { return interval_; }
  void restart(Clock::time_point now) { next_ = now; }
  // A picture went out at `now`: the next tick is one interval on.
  void written(Clock::time_point now);

 private:
  Clock::duration interval_;
  Clock::time_point next_;
};

// The thread body. Writes `fps` pictures a second to the write end of a
// picture pipe whose read end ffmpeg has, timed from the first picture ffmpeg
// took, until the stop flag is set (seen within about 100 ms, also while
// ffmpeg reads nothing) or the pipe has no reader any more:
// the newest good picture of the inlet's capture (repeated when no new frame
// came in time, frames that came faster dropped). The first one written is
// current: the one an earlier feeder of the inlet showed last only while it
// is, else the capture's next, waited for up to a second; after that the
// newest older one, or a transparent placeholder (black for a layout without
// alpha) while the source has none. A capture that delivers nothing, or ends, leaves its
// last good picture on: the input never waits for its source, so no source
// holds up the others or the programme.
void frame_feeder_thread(platform::sys::UniqueFd pipe, SharedFrameReceiver frames, std::uint32_t width,
                         std::uint32_t height, FramePixels pixels, std::uint32_t fps, StopFlag stop);

}  // namespace orvex
