#include "media/capture/x11_direct_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/capture_targets.hpp"
#include "media/capture/capture_wait.hpp"
#include "state/source_config.hpp"
#include "base/pixel_convert.hpp"
#include "media/media_log.hpp"
#include "platform/x11/capture_support.hpp"
#include "platform/x11/frame_grabber.hpp"
#include "platform/x11/frame_ticker.hpp"

namespace orvex {

namespace {

constexpr std::string_view kLogTarget = kX11CaptureLogTarget;
constexpr std::size_t kCaptureThreadStack = 2 * 1024 * 1024;
constexpr auto kNoticeWait = std::chrono::milliseconds(100);

struct FrameNotice {};

// The grabbed picture into `out`, a frame of exactly width x height: an
// opaque one (B, G, R, X) packed as B, G, R, in its own byte order, so that
// ffmpeg reads a quarter fewer bytes and converts it the quick way; one with
// alpha (B, G, R, A) as R, G, B, A. What the picture lacks is zero.
FramePixels copy_picture(const platform::x11::Picture& picture, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t>& out) {
  const bool opaque = picture.layout == platform::x11::PixelLayout::bgrx;
  const FramePixels pixels = opaque ? FramePixels::bgr : FramePixels::rgba;
  const std::size_t w = width, h = height, row_length = w * bytes_per_pixel(pixels);
  const std::size_t cols = std::min<std::size_t>(w, picture.width);
  const std::size_t rows = std::min<std::size_t>(h, picture.height);
  out.resize(row_length * h);
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = out.data() + y * row_length;
    if (y < rows) {
      const std::uint8_t* grabbed = picture.data + y * picture.row_pitch;
      if (opaque)
        pack_to_bgr(grabbed, row, cols, false);
      else
        bgra_to_rgba(grabbed, row, cols, false);
      std::fill(row + cols * bytes_per_pixel(pixels), row + row_length, 0);
    } else {
      std::fill(row, row + row_length, 0);
    }
  }
  return pixels;
}

// Frame buffers used again once nobody holds them: a fresh 8 MB buffer
// per 1080p frame costs a page fault for each of its pages.
class FrameBuffers {
 public:
  std::shared_ptr<std::vector<std::uint8_t>> next() {
    for (auto& buffer : buffers_)
      if (buffer.use_count() == 1) return buffer;
    auto fresh = std::make_shared<std::vector<std::uint8_t>>();
    // The feeder holds one, the channel two: a few more is all it takes.
    if (buffers_.size() < kKept) buffers_.push_back(fresh);
    return fresh;
  }

 private:
  static constexpr std::size_t kKept = 5;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
};

struct ThreadInputs {
  platform::x11::CaptureItem item;
  grabkit::CaptureTarget target;  // what `item` was made from, to find it again
  std::string name;
  CaptureFlags flags;
  FrameSender frames;
  std::uint32_t fps = 30;
};

Result<platform::x11::CaptureItem> item_for(const grabkit::CaptureTarget& target) {
  return target.kind == grabkit::TargetKind::Display ? platform::x11::create_item_for_monitor(target.native_handle)
                                                     : platform::x11::create_item_for_window(target.native_handle);
}

enum class LoopEnd { stopped, target_gone, failed };

// Runs the capture of `in.item` until it is stopped, nobody receives any
// more, or its target goes away.
LoopEnd capture_loop(ThreadInputs& in, std::string& failure) {
  auto pool = platform::x11::FrameGrabber::open(in.item, platform::x11::GrabOptions{.show_cursor = true});
  if (!pool) {
    failure = "XShm frame grabber set-up failed: " + pool.message();
    return LoopEnd::failed;
  }
  auto [notice_tx, notice_rx] = make_channel<FrameNotice>(1);
  // The pace at which a new picture is grabbed: the source's rate. A paused
  // capture has no ticker, so it costs nothing until it is resumed.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / in.fps);
  auto start_ticker = [&, tx = notice_tx] {
    return platform::x11::FrameTicker::start(interval, [tx] { (void)tx.try_send(FrameNotice{}); });
  };
  std::unique_ptr<platform::x11::FrameTicker> arrived;
  auto ensure_ticker = [&]() -> bool {
    if (arrived) return true;
    auto ticker = start_ticker();
    if (!ticker) {
      failure = "Frame ticker start failed: " + ticker.message();
      return false;
    }
    arrived = std::move(*ticker);
    return true;
  };
  if (!ensure_ticker()) return LoopEnd::failed;

  log::info(kLogTarget, "X11 capture started for '{}'", in.name);
  const std::uint32_t width = static_cast<std::uint32_t>(std::max(in.item.width, 0));
  const std::uint32_t height = static_cast<std::uint32_t>(std::max(in.item.height, 0));
  FrameBuffers buffers;
  LoopEnd end = LoopEnd::stopped;
  while (true) {
    if (in.flags.stopped()) break;
    // Paused: no picture is taken, but the grabber stays open for the resume.
    if (in.flags.is_paused()) {
      if (arrived) arrived->stop();
      arrived.reset();
      std::this_thread::sleep_for(kPauseStep);
      continue;
    }
    if (!ensure_ticker()) {
      end = LoopEnd::failed;
      break;
    }
    if (notice_rx.recv_timeout(kNoticeWait).status == RecvStatus::closed) break;
    if (in.flags.stopped() || in.flags.is_paused()) continue;
    auto grab = (*pool)->grab();
    if (!grab) continue;  // a picture that cannot be fetched is skipped
    // The window was destroyed or the display removed: no picture will come
    // from this item again.
    if (grab->status == platform::x11::GrabStatus::closed) {
      end = LoopEnd::target_gone;
      break;
    }
    if (grab->status != platform::x11::GrabStatus::picture) continue;
    if (grab->picture.width == 0 || grab->picture.height == 0 || width == 0 || height == 0) continue;
    auto buffer = buffers.next();
    const FramePixels pixels = copy_picture(grab->picture, width, height, *buffer);
    CaptureFrame frame{std::chrono::steady_clock::now(), std::move(buffer), width, height, false, pixels};
    if (in.frames.try_send(std::move(frame)) == OfferResult::closed) break;
  }
  if (arrived) arrived->stop();
  pool->reset();
  log::info(kLogTarget, "X11 capture stopped for '{}'", in.name);
  return end;
}

// Waits for the gone target to be listed again (looking every 2 s while the
// capture is not paused) and makes the item for it; false when stopped or
// nobody receives any more.
bool find_item_again(ThreadInputs& in) {
  while (wait_unpaused_for(in.flags)) {
    if (in.frames.is_closed()) return false;
    auto again = find_target_again(in.target);
    if (!again) continue;
    auto item = item_for(*again);
    if (!item) continue;
    log::info(kLogTarget, "Capture target of '{}' is back: '{}'", in.name, again->title);
    in.target = std::move(*again);
    in.item = *item;
    return true;
  }
  return false;
}

// A target that goes away (a closed window, a removed display) is looked for
// again, and captured anew once it is back: the feeder keeps showing the last
// picture meanwhile. The channel closes only when the capture is stopped,
// nobody receives any more, or the grabber cannot be made.
void direct_capture_thread(ThreadInputs in) {
  std::string failure;
  while (capture_loop(in, failure) == LoopEnd::target_gone) {
    log::info(kLogTarget, "Capture target of '{}' went away; looking for it again", in.name);
    if (!find_item_again(in)) break;
  }
  std::string name = in.name;
  in.frames.reset();  // closes the channel for the feeder
  in.flags = {};
  if (!failure.empty()) log::error(kLogTarget, "X11 capture loop failed for '{}': {}", name, failure);
}

}  // namespace

const char* source_kind_title(SourceKind kind) {
  switch (kind) {
    case SourceKind::screen: return "Screen";
    case SourceKind::window: return "Window";
    case SourceKind::game: return "Game";
    case SourceKind::camera: return "Camera";
    case SourceKind::image: return "Image";
    case SourceKind::browser: return "Browser";
    case SourceKind::audio_input: return "AudioInput";
    case SourceKind::text: return "Text";
  }
  return "";
}

Result<std::vector<std::string>> query_missing_capture_extensions() {
  auto missing = platform::x11::missing_capture_extensions();
  if (!missing) return fail(fmt::format("Failed to query X11 capture availability: {}", missing.message()));
  return std::move(*missing);
}

Result<bool> query_direct_capture_availability() {
  auto missing = query_missing_capture_extensions();
  if (!missing) return std::move(missing).error();
  return missing->empty();
}

Result<CaptureHandle> start_direct_capture(const SceneSource& source) {
  if (source.kind != SourceKind::screen && source.kind != SourceKind::window && source.kind != SourceKind::game)
    return fail(fmt::format("X11 capture only applies to desktop capture sources, not {}.",
                            source_kind_title(source.kind)));
  auto available = query_direct_capture_availability();
  if (!available || !*available)
    return fail(
        "X11 capture is not available on this host. Screen/window/game capture requires an X server with the "
        "RANDR 1.5, MIT-SHM, Composite 0.2 and XFIXES extensions.");
  auto found = choose_capture_target(source);
  if (!found) return std::move(found).error();
  if (!*found)
    return fail(fmt::format(
        "No capture target available for '{}'. Select a screen or window in the source inspector, or check screen "
        "capture permissions.",
        source.name));
  const grabkit::CaptureTarget& chosen = **found;

  Result<platform::x11::CaptureItem> item = item_for(chosen);
  if (!item)
    return fail(fmt::format("{} failed for '{}': {}",
                            chosen.kind == grabkit::TargetKind::Display ? "X11 monitor capture set-up" : "X11 window capture set-up",
                            chosen.title, item.message()));

  auto [tx, rx] = make_frame_channel();
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  std::string thread_name = "orvex-x11:" + source.name;
  ThreadInputs inputs{*item, chosen, source.name, flags, std::move(tx), ScreenCaptureConfig::read(source.config).fps};
  auto handle = CaptureHandle::start(std::move(rx), flags, thread_name, kCaptureThreadStack,
                                     [inputs = std::move(inputs)]() mutable { direct_capture_thread(std::move(inputs)); });
  if (!handle) return fail("Failed to spawn X11 capture thread: " + handle.message());
  log::debug(kLogTarget, "capture thread '{}' started", thread_name);
  return handle;
}

}  // namespace orvex
