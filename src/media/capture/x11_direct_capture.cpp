#include "media/capture/x11_direct_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/capture_targets.hpp"
#include "state/source_config.hpp"
#include "media/capture/pixel_convert.hpp"
#include "platform/x11/capture_support.hpp"
#include "platform/x11/frame_grabber.hpp"
#include "platform/x11/frame_ticker.hpp"

namespace orvex {

namespace {

constexpr const char* kLogTarget = "orvex::media::capture::platform_windows::platform_windows_wgc";
constexpr std::size_t kCaptureThreadStack = 2 * 1024 * 1024;
constexpr auto kNoticeWait = std::chrono::milliseconds(100);

struct FrameNotice {};

// R, G, B, A from the grabbed B, G, R, A (or B, G, R, X: opaque) into `out`,
// a frame of exactly width x height; what the picture lacks is zero.
void convert_to_rgba(const platform::x11::Picture& picture, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& out) {
  const std::size_t w = width, h = height, row_length = w * 4;
  const std::size_t cols = std::min<std::size_t>(w, picture.width);
  const std::size_t rows = std::min<std::size_t>(h, picture.height);
  const bool opaque = picture.layout == platform::x11::PixelLayout::bgrx;
  out.resize(row_length * h);
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = out.data() + y * row_length;
    if (y < rows) {
      bgra_to_rgba(picture.data + y * picture.row_pitch, row, cols, opaque);
      std::fill(row + cols * 4, row + row_length, 0);
    } else {
      std::fill(row, row + row_length, 0);
    }
  }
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
  std::string name;
  std::shared_ptr<std::atomic<bool>> stop;
  FrameSender frames;
  std::uint32_t fps = 30;
};

// Returns the failure that ended the capture, or nothing for a normal end.
std::optional<std::string> capture_loop(ThreadInputs& in) {
  auto pool = platform::x11::FrameGrabber::open(in.item, platform::x11::GrabOptions{.show_cursor = true});
  if (!pool) return "XShm frame grabber set-up failed: " + pool.message();
  auto [notice_tx, notice_rx] = make_channel<FrameNotice>(1);
  // The pace at which a new picture is grabbed: the source's rate.
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / in.fps);
  auto arrived = platform::x11::FrameTicker::start(interval,
                                         [tx = std::move(notice_tx)] { (void)tx.try_send(FrameNotice{}); });
  if (!arrived) return "Frame ticker start failed: " + arrived.message();

  log::info(kLogTarget, fmt::format("X11 capture started for '{}'", in.name));
  const std::uint32_t width = static_cast<std::uint32_t>(std::max(in.item.width, 0));
  const std::uint32_t height = static_cast<std::uint32_t>(std::max(in.item.height, 0));
  FrameBuffers buffers;
  while (true) {
    if (in.stop->load()) break;
    if (notice_rx.recv_timeout(kNoticeWait).status == RecvStatus::closed) break;
    if (in.stop->load()) break;
    auto grab = (*pool)->grab();
    if (!grab) continue;  // a picture that cannot be fetched is skipped
    // The window was destroyed or the display removed: no picture will come
    // again, so the capture ends and its channel closes for the feeder.
    if (grab->status == platform::x11::GrabStatus::closed) break;
    if (grab->status != platform::x11::GrabStatus::picture) continue;
    if (grab->picture.width == 0 || grab->picture.height == 0 || width == 0 || height == 0) continue;
    auto rgba = buffers.next();
    convert_to_rgba(grab->picture, width, height, *rgba);
    CaptureFrame frame{std::chrono::steady_clock::now(), std::move(rgba), width, height, false};
    if (in.frames.try_send(std::move(frame)) == OfferResult::closed) break;
  }
  (*arrived)->stop();
  pool->reset();
  log::info(kLogTarget, fmt::format("X11 capture stopped for '{}'", in.name));
  return std::nullopt;
}

void wgc_capture_thread(ThreadInputs in) {
  auto failure = capture_loop(in);
  std::string name = in.name;
  in.frames.reset();  // closes the channel for the feeder
  in.stop.reset();
  if (failure) log::error(kLogTarget, fmt::format("X11 capture loop failed for '{}': {}", name, *failure));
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

Result<bool> query_wgc_availability() {
  auto missing = query_missing_capture_extensions();
  if (!missing) return std::move(missing).error();
  return missing->empty();
}

Result<CaptureHandle> start_wgc_capture(const SceneSource& source) {
  if (source.kind != SourceKind::screen && source.kind != SourceKind::window && source.kind != SourceKind::game)
    return fail(fmt::format("X11 capture only applies to desktop capture sources, not {}.",
                            source_kind_title(source.kind)));
  auto available = query_wgc_availability();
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

  Result<platform::x11::CaptureItem> item = chosen.kind == grabkit::TargetKind::Display
                                      ? platform::x11::create_item_for_monitor(chosen.native_handle)
                                      : platform::x11::create_item_for_window(chosen.native_handle);
  if (!item)
    return fail(fmt::format("{} failed for '{}': {}",
                            chosen.kind == grabkit::TargetKind::Display ? "X11 monitor capture set-up" : "X11 window capture set-up",
                            chosen.title, item.message()));

  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::string thread_name = "orvex-wgc:" + source.name;
  ThreadInputs inputs{*item, source.name, stop, std::move(tx), ScreenCaptureConfig::read(source.config).fps};
  // The joining task: ready once the capture thread has ended.
  auto task = run_blocking(thread_name, kCaptureThreadStack,
                           [inputs = std::move(inputs)]() mutable { wgc_capture_thread(std::move(inputs)); });
  if (!task) return fail("Failed to spawn X11 capture thread: " + task.message());
  log::debug(kLogTarget, fmt::format("capture thread '{}' started", thread_name));
  return CaptureHandle(std::move(rx), std::move(stop), std::move(*task));
}

}  // namespace orvex
