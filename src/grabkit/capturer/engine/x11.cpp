#include "grabkit/capturer/engine/x11.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>

#include "base/log.hpp"
#include "base/pixel_convert.hpp"

namespace orvex::grabkit::x11 {

namespace {

constexpr const char* kLogTarget = "orvex::grabkit";

// A crop-area value as a cut position: clamped to 0 .. 4294967295, whole.
double cut_value(double v) {
  if (!(v > 0)) return 0;  // also not-a-number
  if (v > 4294967295.0) return 4294967295.0;
  return std::trunc(v);
}

std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

void capture_thread(WinCaptureSettings settings, HaltFlag halt, std::shared_ptr<QuitSignal> quit,
                    std::shared_ptr<std::promise<Result<void>>> started) {
  std::uint32_t fps = std::max<std::uint32_t>(settings.fps, 1);
  WinCaptureHandler handler(settings.flags, halt, quit);
  auto item = settings.item_kind == platform::x11::CaptureItemKind::monitor
                  ? platform::x11::create_item_for_monitor(settings.item_handle)
                  : platform::x11::create_item_for_window(settings.item_handle);
  if (!item) {
    started->set_value(std::move(item).error());
    return;
  }
  platform::x11::GrabOptions grab_options;
  grab_options.show_cursor = settings.cursor_capture != Toggle::off;
  auto grabber = platform::x11::FrameGrabber::open(*item, grab_options);
  if (!grabber) {
    started->set_value(std::move(grabber).error());
    return;
  }
  started->set_value(success());

  std::uint32_t pool_width = static_cast<std::uint32_t>(std::max(item->width, 0));
  std::uint32_t pool_height = static_cast<std::uint32_t>(std::max(item->height, 0));
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / fps);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(quit->mutex);
      if (quit->posted.wait_until(lock, next, [&] { return quit->quit; })) break;
    }
    auto now = std::chrono::steady_clock::now();
    next += interval;
    if (next < now) next = now + interval;

    // The frame-arrived event.
    if (halt->load()) continue;
    auto grab = (*grabber)->grab();
    if (!grab) {
      log::debug(kLogTarget, "grab failed: {}", grab.message());
      continue;
    }
    if (grab->status == platform::x11::GrabStatus::closed) {
      handler.on_closed();
      continue;
    }
    if (grab->status != platform::x11::GrabStatus::picture) continue;
    const platform::x11::Picture& picture = grab->picture;
    if (picture.width != pool_width || picture.height != pool_height) {
      // A resized window: the pool takes the new size and this picture is dropped.
      pool_width = picture.width;
      pool_height = picture.height;
      continue;
    }
    std::lock_guard lock(handler.lock());
    handler.on_frame_arrived(picture);
  }
  grabber->reset();
}

// Appends `n` bytes of a picture the X server has just written. Those lines
// sit in another core's cache; asking for them a few kilobytes ahead keeps
// enough transfers in flight that the copy is not bound by their latency.
void append_picture_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::size_t n) {
  constexpr std::size_t kChunk = 4096, kAhead = 4096, kLine = 64;
  out.reserve(out.size() + n);
  for (std::size_t off = 0; off < n; off += kChunk) {
    for (std::size_t p = off + kAhead; p < std::min(off + kAhead + kChunk, n); p += kLine) __builtin_prefetch(src + p);
    out.insert(out.end(), src + off, src + std::min(off + kChunk, n));
  }
}

}  // namespace

void QuitSignal::post() {
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  posted.notify_all();
}

WinCaptureHandler::WinCaptureHandler(HandlerFlags flags, HaltFlag halt, std::shared_ptr<QuitSignal> quit)
    : flags_(std::move(flags)), halt_(std::move(halt)), quit_(std::move(quit)) {}

void WinCaptureHandler::on_frame_arrived(const platform::x11::Picture& picture) {
  const CaptureArea& crop = flags_.crop_area;
  double left = cut_value(crop.x), right = cut_value(crop.x + crop.width);
  double top = cut_value(crop.y), bottom = cut_value(crop.y + crop.height);
  std::int32_t width = to_i32_saturating(crop.width), height = to_i32_saturating(crop.height);
  if (!(right > left) || !(bottom > top) || width <= 0 || height <= 0) {
    log::debug(kLogTarget, "Failed to crop buffer");
    return;
  }
  const bool opaque = picture.layout != platform::x11::PixelLayout::bgra;
  // How the rows are written: as grabbed, converted to R, G, B, A, or an
  // opaque picture packed as B, G, R.
  enum class Rows { as_grabbed, rgba, bgr };
  Rows rows = Rows::as_grabbed;
  if (flags_.output_type == FrameType::BGR) rows = opaque ? Rows::bgr : Rows::rgba;
  if (flags_.output_type == FrameType::RGBA) rows = Rows::rgba;
  // The frame is exactly the crop area: what of it lies on the picture is
  // copied, the rest is black (opaque black in an opaque RGBA frame), so
  // every frame has width x height pixels whatever the picture's size or pitch.
  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t pixel_size = rows == Rows::bgr ? 3 : 4, row_length = w * pixel_size;
  const long long cx = static_cast<long long>(std::floor(crop.x)), cy = static_cast<long long>(std::floor(crop.y));
  VideoFrame frame;
  if (flags_.buffers) frame.data = flags_.buffers->take();
  switch (rows) {
    case Rows::as_grabbed: frame.type = opaque ? FrameType::BGRx : FrameType::BGRA; break;
    case Rows::rgba: frame.type = FrameType::RGBA; break;
    case Rows::bgr: frame.type = FrameType::BGR; break;
  }
  frame.width = width;
  frame.height = height;
  // Each row is read once from the picture and written once into the frame.
  auto write_row = [&](const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    switch (rows) {
      case Rows::as_grabbed: std::memcpy(dst, src, pixels * 4); break;
      case Rows::rgba: bgra_to_rgba(src, dst, pixels, opaque); break;
      case Rows::bgr: pack_to_bgr(src, dst, pixels, false); break;
    }
  };
  const bool whole = cx == 0 && cy == 0 && w == picture.width && h == picture.height;
  if (whole && rows == Rows::as_grabbed && picture.row_pitch == row_length) {
    frame.data.clear();
    append_picture_bytes(frame.data, picture.data, row_length * h);
  } else if (whole && rows == Rows::as_grabbed) {
    frame.data.resize(row_length * h);
    copy_rows_packed(h, picture.data, picture.row_pitch, frame.data.data(), row_length);
  } else if (whole) {
    frame.data.resize(row_length * h);
    for (std::size_t y = 0; y < h; ++y)
      write_row(picture.data + y * picture.row_pitch, frame.data.data() + y * row_length, w);
  } else {
    frame.data.assign(row_length * h, 0);
    if (rows == Rows::rgba && opaque)
      for (std::size_t i = 3; i < frame.data.size(); i += 4) frame.data[i] = 255;
    long long x0 = std::max(cx, 0LL), x1 = std::min(cx + static_cast<long long>(w), (long long)picture.width);
    long long y0 = std::max(cy, 0LL), y1 = std::min(cy + static_cast<long long>(h), (long long)picture.height);
    if (x1 > x0 && y1 > y0) {
      for (long long y = y0; y < y1; ++y) {
        const std::uint8_t* src = picture.data + static_cast<std::size_t>(y) * picture.row_pitch +
                                  static_cast<std::size_t>(x0) * 4;
        std::uint8_t* dst = frame.data.data() + static_cast<std::size_t>(y - cy) * row_length +
                            static_cast<std::size_t>(x0 - cx) * pixel_size;
        write_row(src, dst, static_cast<std::size_t>(x1 - x0));
      }
    }
  }
  // A queue whose receiver is gone drops the frame; nobody is told.
  (void)flags_.frames.try_send(ScreenFrame(std::move(frame)));
}

void WinCaptureHandler::on_closed() {
  halt_->store(true);
  {
    std::lock_guard lock(lock_);
    std::fputs("Closed\n", stdout);
    std::fflush(stdout);
  }
  quit_->post();
}

void CaptureControl::stop() {
  halt_->store(true);
  quit_->post();
  thread_.join();
}

Result<CaptureControl> start_free_threaded(WinCaptureSettings settings) {
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto quit = std::make_shared<QuitSignal>();
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto ready = started->get_future();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = NamedThread::spawn("", 0, [settings = std::move(settings), halt, quit, started, finished]() mutable {
    capture_thread(std::move(settings), halt, quit, started);
    finished->store(true);
  });
  if (!thread) return std::move(thread).error();
  Result<void> outcome = ready.get();
  if (!outcome) {
    thread->join();
    return outcome.error();
  }
  return CaptureControl(std::move(*thread), std::move(halt), std::move(quit), std::move(finished));
}

void copy_rows_packed(std::size_t rows, const std::uint8_t* src, std::size_t pitch, std::uint8_t* dst,
                      std::size_t row_length) {
  // Memory-bound: one thread copies as fast as several on this kind of machine.
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(dst + i * row_length, src + i * pitch, row_length);
}

}  // namespace orvex::grabkit::x11
