#include "media/pipeline/frame_feeder.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/pixel_convert.hpp"
#include "platform/sys/picture_pipe.hpp"

namespace orvex {
namespace {
using namespace std::chrono_literals;
constexpr auto kFrameWait = 200ms;

// A picture taken at most this long before the feeder started shows its
// source as it is now: one another feeder of the inlet is showing, or the
// capture's newest.
constexpr auto kCurrent = 250ms;
// How long the first picture waits for a current one, and in what steps.
constexpr auto kFirstPictureWait = 1000ms;
constexpr auto kFirstPictureStep = 20ms;

// A picture that shows the source as it is now, or the newest of the older
// ones, which stands in for it only once none came in time.
struct FirstPicture {
  FramePacer::Clock::time_point started;
  std::optional<CaptureFrame> current, older;

  void offer(CaptureFrame frame) {
    std::optional<CaptureFrame>& slot = frame.timestamp + kCurrent >= started ? current : older;
    if (!slot || slot->timestamp <= frame.timestamp) slot = std::move(frame);
  }
};
}  // namespace

std::optional<std::span<const std::uint8_t>> FeederFrames::prepare(const CaptureFrame& frame) {
  if (frame.is_yuv || !frame.data || frame.width == 0 || frame.height == 0) return std::nullopt;
  const std::vector<std::uint8_t>& data = *frame.data;
  const std::size_t in_pixels = std::size_t{frame.width} * frame.height, out_pixels = std::size_t{width_} * height_;
  const bool bgr_in = frame.pixels == FramePixels::bgr, bgr_out = pixels_ == FramePixels::bgr;
  const std::uint64_t stated = std::uint64_t{in_pixels} * bytes_per_pixel(frame.pixels);
  const bool same_size = frame.width == width_ && frame.height == height_;
  if (same_size) {
    // A buffer of any other length would shift every later picture of the raw stream.
    if (data.size() != stated) return std::nullopt;
    if (bgr_in == bgr_out) return std::span<const std::uint8_t>(data);
  } else if (data.size() < stated) {
    return std::nullopt;
  }
  turn_ ^= 1;
  std::vector<std::uint8_t>& out = out_[turn_];
  out.resize(out_pixels * bytes_per_pixel(pixels_));
  if (same_size) {
    if (bgr_out)
      pack_to_bgr(data.data(), out.data(), out_pixels, true);
    else
      widen_bgr(data.data(), out.data(), out_pixels, true);
    return std::span<const std::uint8_t>(out);
  }
  if (!resizer_ || resizer_->src_width() != frame.width || resizer_->src_height() != frame.height)
    resizer_.emplace(frame.width, frame.height, width_, height_);
  resizer_->resize(data.data(), bgr_in, out.data(), bgr_out, bgr_in != bgr_out);
  return std::span<const std::uint8_t>(out);
}

FramePacer::FramePacer(std::uint32_t fps, Clock::time_point start)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) /
                                                            std::max<std::uint32_t>(fps, 1))),
      next_(start) {}

void FramePacer::written(Clock::time_point now) {
  next_ += interval_;
  // Held up far longer than a burst (ffmpeg stalled, the machine suspended):
  // catching up would send a second or more of repeats at once.
  if (now - next_ > kMaxLag) next_ = now + interval_;
}

void FrameInlet::replace(FrameReceiver receiver) {
  auto fresh = std::make_shared<FrameReceiver>(std::move(receiver));
  std::lock_guard lock(mutex_);
  receiver_ = std::move(fresh);
}

std::shared_ptr<FrameReceiver> FrameInlet::current() const {
  std::lock_guard lock(mutex_);
  return receiver_;
}

void FrameInlet::remember(const CaptureFrame& shown) {
  std::lock_guard lock(mutex_);
  last_shown_ = shown;
}

std::optional<CaptureFrame> FrameInlet::last_shown() const {
  std::lock_guard lock(mutex_);
  return last_shown_;
}

std::uint64_t FrameInlet::share(const CaptureFrame& frame) {
  std::lock_guard lock(mutex_);
  last_shared_ = frame;
  return ++shared_;
}

std::optional<CaptureFrame> FrameInlet::shared_after(std::uint64_t& seen) const {
  std::lock_guard lock(mutex_);
  if (shared_ <= seen) return std::nullopt;
  seen = shared_;
  return last_shared_;
}

std::uint64_t FrameInlet::shared_count() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

void frame_feeder_thread(platform::sys::UniqueFd pipe, SharedFrameReceiver inlet, std::uint32_t width,
                         std::uint32_t height, FramePixels pixels, std::uint32_t fps, StopFlag stop) {
  // ffmpeg times this input by its declared rate alone, so exactly that many
  // pictures a second are written from the first one ffmpeg takes on: the newest one at
  // each tick, again when nothing new came, and only the last of several that
  // came within a tick.
  FeederFrames prep(width, height, pixels);
  const std::vector<std::uint8_t> placeholder(std::size_t{width} * height * bytes_per_pixel(pixels), 0);
  // Arrived since the last tick, not yet prepared.
  std::optional<CaptureFrame> newest;
  // The first picture written shows the source as it is now: what the last
  // run showed only while it is still current (a composition on air shows
  // it), never a picture left from an earlier turn, nor one that waited in
  // the channel while nobody read it.
  const auto started = FramePacer::Clock::now();
  std::optional<FirstPicture> first = FirstPicture{started, {}, {}};
  if (auto kept = inlet->last_shown()) first->offer(std::move(*kept));
  // Hold what `bytes` points into, and the picture before it: the pipe keeps
  // the written pages by reference until ffmpeg has read them, which is
  // certain only once a whole later picture has gone in.
  std::optional<CaptureFrame> shown, before;
  std::span<const std::uint8_t> bytes(placeholder);
  std::shared_ptr<FrameReceiver> frames = inlet->current();
  // The frames another feeder of the inlet took are this one's too.
  std::uint64_t seen = inlet->shared_count();
  bool capture_ended = false;
  FramePacer pacer(fps, FramePacer::Clock::now());
  bool taken = false;
  while (!stop->load()) {
    const auto now = FramePacer::Clock::now();
    if (now < pacer.next()) {
      const FramePacer::Clock::duration wait = std::min<FramePacer::Clock::duration>(kFrameWait, pacer.next() - now);
      if (capture_ended) {
        // The source's capture is started anew through the inlet, if at all.
        if (auto fresh = inlet->current(); fresh != frames) {
          frames = std::move(fresh);
          capture_ended = false;
          continue;
        }
        std::this_thread::sleep_for(wait);
        continue;
      }
      auto got = frames->recv_timeout(wait);
      if (got.status == RecvStatus::closed) capture_ended = true;
      if (got.status == RecvStatus::value) {
        seen = inlet->share(*got.value);
        newest = std::move(got.value);
      }
      continue;
    }
    // Behind its ticks (ffmpeg reads slower than the rate), the feeder writes
    // back to back and never waits for its source: it takes what came
    // meanwhile here, or it would write the same picture for as long as it
    // stays behind.
    if (!capture_ended)
      for (;;) {
        auto got = frames->try_recv();
        if (got.status == RecvStatus::closed) capture_ended = true;
        if (got.status != RecvStatus::value) break;
        seen = inlet->share(*got.value);
        newest = std::move(got.value);
      }
    if (first) {
      // Before the first picture, a current one is waited for (briefly: a
      // paused capture delivers again within about 100 ms); the frames that
      // came meanwhile, this feeder's and the others', are all looked at.
      if (newest) first->offer(std::move(*newest));
      newest.reset();
      if (auto other = inlet->shared_after(seen)) first->offer(std::move(*other));
      if (!first->current && !capture_ended && now < started + kFirstPictureWait) {
        pacer.restart(now + kFirstPictureStep);
        continue;
      }
      newest = first->current ? std::move(first->current) : std::move(first->older);
      first.reset();
    } else if (auto other = inlet->shared_after(seen)) {
      newest = std::move(other);
    }
    if (newest) {
      // A frame that cannot be shown leaves the last good picture on.
      if (auto prepared = prep.prepare(*newest)) {
        before = std::move(shown);
        shown = std::move(newest);
        bytes = *prepared;
        inlet->remember(*shown);
      }
      newest.reset();
    }
    if (platform::sys::write_picture(pipe, bytes.data(), bytes.size(), *stop) != platform::sys::PictureWrite::written)
      break;
    // ffmpeg has started reading: the declared rate counts from here.
    if (!taken) pacer.restart(FramePacer::Clock::now());
    taken = true;
    pacer.written(FramePacer::Clock::now());
  }
}

}  // namespace orvex
