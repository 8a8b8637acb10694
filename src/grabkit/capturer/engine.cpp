/*
 * Turns the caller's options into the settings of an X11 capture thread and owns what runs from
 * them. Creating an engine resolves the target and the crop area and, when audio is asked for,
 * brings up the loopback thread, which then waits. Starting launches the picture thread first and
 * lets audio flow only if that succeeded; stopping ends audio first, then pictures. Both producers
 * send into the same frame queue.
 */
#include "grabkit/capturer/engine.hpp"

#include <cmath>

#include "grabkit/targets/x11.hpp"

namespace orvex::grabkit {

namespace {
// 3.7 gives 4, 2.2 gives 2, -3 gives -4: the picture keeps even sizes and
// offsets, which the encoders downstream want.
double round_to_even_away_from_zero(double value) {
  double whole = std::floor(value);
  // fmod keeps the sign of its first argument, so -3 gives -1: comparing with 0 catches odd values
  // on both sides. For example, -2.5 floors to -3 and becomes -4.
  if (std::isfinite(whole) && std::fmod(whole, 2.0) != 0.0) whole += whole > 0 ? 1.0 : -1.0;
  return whole;
}

// The target the options name, else the main display.
Result<CaptureTarget> target_of(const ScreenCaptureOptions& options) {
  if (options.target) return *options.target;
  return get_main_display();
}

}  // namespace

Result<CaptureArea> get_crop_area(const ScreenCaptureOptions& options) {
  // An asked area is not checked against the target, so it may reach past the picture; the frame
  // handler leaves that part black.
  if (options.crop_area) {
    const CaptureArea& a = *options.crop_area;
    return CaptureArea{round_to_even_away_from_zero(a.x), round_to_even_away_from_zero(a.y),
                       round_to_even_away_from_zero(a.width), round_to_even_away_from_zero(a.height)};
  }
  auto target = target_of(options);
  if (!target) return std::move(target).error();
  auto [width, height] = get_target_dimensions(*target);
  return CaptureArea{0, 0, static_cast<double>(width), static_cast<double>(height)};
}

Result<std::unique_ptr<CaptureEngine>> CaptureEngine::create(ScreenCaptureOptions options,
                                                             FrameQueueSender frames) {
  std::unique_ptr<CaptureEngine> engine(new CaptureEngine());
  auto target = target_of(options);
  if (!target) return std::move(target).error();
  auto& s = engine->settings_;
  s.item_kind = target->kind == TargetKind::Display ? platform::x11::CaptureItemKind::monitor : platform::x11::CaptureItemKind::window;
  s.item_handle = target->native_handle;
  s.pixel_format = options.output_type == FrameType::BGRA ? x11::PixelFormat::B8G8R8A8_UNORM
                                                          : x11::PixelFormat::R8G8B8A8_UNORM;
  // The X server draws no capture border: that setting stays at the default.
  s.capture_border = x11::Toggle::system_default;
  s.cursor_capture = options.show_cursor ? x11::Toggle::on : x11::Toggle::off;
  s.fps = options.fps;
  auto crop = get_crop_area(options);
  if (!crop) return std::move(crop).error();
  s.flags.crop_area = *crop;
  // Copied, not moved: the loopback and the engine's own sender still need it below.
  s.flags.frames = frames;
  s.flags.buffers = options.buffers;
  s.flags.output_type = options.output_type;
  if (options.captures_audio) {
    auto loopback = LoopbackAudio::start(options.audio_layer, frames);
    if (!loopback) return std::move(loopback).error();
    engine->loopback_ = std::move(*loopback);
  }
  engine->frames_ = std::move(frames);
  engine->options_ = std::move(options);
  return engine;
}

CaptureEngine::~CaptureEngine() { stop_capture(); }

Result<void> CaptureEngine::start_capture() {
  auto control = x11::start_free_threaded(settings_);
  if (!control) return std::move(control).error();
  control_.emplace(std::move(*control));
  if (loopback_) loopback_->start_stream();
  return success();
}

void CaptureEngine::stop_capture() {
  if (loopback_) loopback_->stop();
  // Nothing runs before a start or after an earlier stop, so the destructor may call this again.
  if (!control_) return;
  control_->stop();
  control_.reset();
}

}  // namespace orvex::grabkit
