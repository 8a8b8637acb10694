#include "media/capture/compat_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "grabkit/capturer.hpp"
#include "grabkit/utils/x11.hpp"
#include "media/capture/capture_targets.hpp"
#include "media/capture/capture_wait.hpp"
#include "base/pixel_convert.hpp"
#include "media/media_log.hpp"
#include "state/source_config.hpp"

namespace orvex {

namespace {

constexpr std::string_view kLogTarget = kCaptureLogTarget;
constexpr auto kFrameWait = std::chrono::milliseconds(100);

enum class Order { rgba, bgra, bgrx, xbgr, rgbx, rgb, bgr };

// Writes the first min(W x H, input pixels) pixels of `in` as RGBA into a
// buffer of exactly W x H x 4 bytes; the rest stays zero.
std::vector<std::uint8_t> convert(const std::vector<std::uint8_t>& in, std::size_t pixels_out, Order order) {
  const std::size_t stride = order == Order::rgb || order == Order::bgr ? 3 : 4;
  const std::size_t pixels_in = in.size() / stride;
  const std::size_t n = std::min(pixels_out, pixels_in);
  std::vector<std::uint8_t> out(pixels_out * 4, 0);
  const std::uint8_t* s = in.data();
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < n; ++i, s += stride, d += 4) {
    switch (order) {
      case Order::rgba: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3]; break;
      case Order::bgra: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3]; break;
      case Order::bgrx: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255; break;
      case Order::xbgr: d[0] = s[3], d[1] = s[2], d[2] = s[1], d[3] = 255; break;
      case Order::rgbx: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; break;
      case Order::rgb: d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; break;
      case Order::bgr: d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255; break;
    }
  }
  return out;
}

// The common case, a buffer of exactly the right length, is swizzled in place.
void swap_red_blue_in_place(std::vector<std::uint8_t>& bytes, bool opaque) {
  bgra_to_rgba(bytes.data(), bytes.data(), bytes.size() / 4, opaque);
}

CaptureFrame make_frame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data, bool is_yuv) {
  return CaptureFrame{std::chrono::steady_clock::now(), std::make_shared<const std::vector<std::uint8_t>>(std::move(data)),
                      w, h, is_yuv};
}

// A frame whose buffer goes back to `buffers` when its last reader is done.
CaptureFrame pooled_frame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data,
                          const std::shared_ptr<grabkit::FrameBufferPool>& buffers,
                          FramePixels pixels = FramePixels::rgba) {
  if (!buffers) {
    CaptureFrame frame = make_frame(w, h, std::move(data), false);
    frame.pixels = pixels;
    return frame;
  }
  std::shared_ptr<const std::vector<std::uint8_t>> shared(
      new std::vector<std::uint8_t>(std::move(data)), [buffers](const std::vector<std::uint8_t>* bytes) {
        std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(bytes));
        buffers->give(std::move(*owned));
      });
  return CaptureFrame{std::chrono::steady_clock::now(), std::move(shared), w, h, false, pixels};
}

}  // namespace

CaptureFrame bgrx_to_rgba_frame(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bytes,
                                const std::shared_ptr<grabkit::FrameBufferPool>& buffers) {
  const auto w = static_cast<std::uint32_t>(std::max(width, 1)), h = static_cast<std::uint32_t>(std::max(height, 1));
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  if (bytes.size() == pixels * 4) {
    swap_red_blue_in_place(bytes, true);
    return pooled_frame(w, h, std::move(bytes), buffers);
  }
  return make_frame(w, h, convert(bytes, pixels, Order::bgrx), false);
}

CaptureFrame to_capture_frame(grabkit::VideoFrame frame, const std::shared_ptr<grabkit::FrameBufferPool>& buffers) {
  using grabkit::FrameType;
  if (frame.type == FrameType::YUV) {
    std::vector<std::uint8_t> planes = std::move(frame.data);
    planes.insert(planes.end(), frame.chroma.begin(), frame.chroma.end());
    return make_frame(static_cast<std::uint32_t>(std::max(frame.width, 1)),
                      static_cast<std::uint32_t>(std::max(frame.height, 1)), std::move(planes), true);
  }
  if (frame.type == FrameType::BGRx || frame.type == FrameType::BGR0)
    return bgrx_to_rgba_frame(frame.width, frame.height, std::move(frame.data), buffers);
  const auto w = static_cast<std::uint32_t>(std::max(frame.width, 1)),
             h = static_cast<std::uint32_t>(std::max(frame.height, 1));
  const std::size_t pixels = static_cast<std::size_t>(w) * h;
  switch (frame.type) {
    case FrameType::RGBA:
      if (frame.data.size() == pixels * 4) return pooled_frame(w, h, std::move(frame.data), buffers);
      return make_frame(w, h, convert(frame.data, pixels, Order::rgba), false);
    case FrameType::BGRA:
      if (frame.data.size() == pixels * 4) {
        swap_red_blue_in_place(frame.data, false);
        return pooled_frame(w, h, std::move(frame.data), buffers);
      }
      return make_frame(w, h, convert(frame.data, pixels, Order::bgra), false);
    case FrameType::BGR:
      // Packed in the grab's own byte order: handed on as it is.
      if (frame.data.size() == pixels * 3) return pooled_frame(w, h, std::move(frame.data), buffers, FramePixels::bgr);
      return make_frame(w, h, convert(frame.data, pixels, Order::bgr), false);
    case FrameType::XBGR: return make_frame(w, h, convert(frame.data, pixels, Order::xbgr), false);
    case FrameType::RGBx: return make_frame(w, h, convert(frame.data, pixels, Order::rgbx), false);
    case FrameType::RGB: return make_frame(w, h, convert(frame.data, pixels, Order::rgb), false);
    default: break;
  }
  return make_frame(w, h, std::vector<std::uint8_t>(pixels * 4, 0), false);
}

namespace {

enum class RunEnd { stopped, paused, target_gone, failed };

// One capturer from its build to its stop.
RunEnd run_capturer(const std::optional<grabkit::CaptureTarget>& target, FrameSender& frames,
                    const std::string& source_name, const CaptureFlags& flags, std::uint32_t fps) {
  grabkit::ScreenCaptureOptions options;
  options.target = target;
  options.fps = fps;
  options.show_cursor = true;
  options.show_highlight = false;
  options.captures_audio = false;
  // Packed as the library copies each picture (read once, written once) in
  // its own byte order, which the feeder hands on to ffmpeg as it is.
  options.output_type = grabkit::FrameType::BGR;
  // The feeder holds one frame, the channel two, the library's queue a few.
  const auto buffers = std::make_shared<grabkit::FrameBufferPool>(6);
  options.buffers = buffers;
  auto capturer = grabkit::ScreenCapturer::build(std::move(options));
  if (!capturer) {
    log::error(kLogTarget,
               "Screen capturer failed to initialize for '{}': {}. Check OS screen capture "
               "permissions and that a display is available.",
               source_name, capturer.message());
    return RunEnd::failed;
  }
  if (auto started = capturer->start_capture(); !started) {
    log::error(kLogTarget, "Screen capture failed to start for '{}': {}", source_name, started.message());
    return RunEnd::failed;
  }
  RunEnd end = RunEnd::stopped;
  while (true) {
    if (flags.stopped()) break;
    // The library grabs on its own thread: a pause stops it altogether.
    if (flags.is_paused()) {
      end = RunEnd::paused;
      break;
    }
    auto next = capturer->get_next_frame(kFrameWait);
    if (!next) {
      if (capturer->capture_ended()) {
        end = RunEnd::target_gone;
        break;
      }
      continue;
    }
    auto* video = std::get_if<grabkit::VideoFrame>(&*next);
    if (video == nullptr) continue;  // audio is not asked for
    if (frames.try_send(to_capture_frame(std::move(*video), buffers)) == OfferResult::closed) break;
  }
  capturer->stop_capture();
  return end;
}

}  // namespace

void screen_capture_worker(std::optional<grabkit::CaptureTarget> target, FrameSender frames, std::string source_name,
                           CaptureFlags flags, std::uint32_t fps) {
  while (true) {
    switch (run_capturer(target, frames, source_name, flags, fps)) {
      case RunEnd::stopped:
      case RunEnd::failed:
        return;
      case RunEnd::paused:
        if (!wait_while_paused(flags)) return;
        break;
      case RunEnd::target_gone:
        // A closed window or removed display: looked for again every 2 s
        // while the capture is not paused; the feeder shows the last picture.
        log::info(kLogTarget, "Capture target of '{}' went away; looking for it again", source_name);
        while (true) {
          if (!wait_unpaused_for(flags) || frames.is_closed()) return;
          if (!target) break;  // the primary display: tried again as it is
          if (auto again = find_target_again(*target)) {
            target = std::move(again);
            break;
          }
        }
        break;
    }
  }
}

Result<CaptureHandle> start_compat_capture(const SceneSource& source) {
  auto supported = grabkit::is_supported();
  if (!supported) return std::move(supported).error();
  if (!*supported) return fail("screen capture is not supported on this platform");
  // A target id that names no listed target falls back by kind; no target of
  // the source's kind: the worker takes the primary display.
  auto target = choose_capture_target(source, GoneTarget::fall_back);
  if (!target) return std::move(target).error();
  const std::uint32_t fps = ScreenCaptureConfig::read(source.config).fps;
  auto [tx, rx] = make_frame_channel();
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  auto handle = CaptureHandle::start(
      std::move(rx), flags, "orvex-grab", 0,
      [target = std::move(*target), tx = std::move(tx), name = source.name, flags, fps]() mutable {
        screen_capture_worker(std::move(target), std::move(tx), std::move(name), flags, fps);
      });
  if (!handle) return fail("Failed to spawn screen capture worker: " + handle.message());
  return handle;
}

}  // namespace orvex
