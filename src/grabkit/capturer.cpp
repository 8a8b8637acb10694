/*
 * Ties the two ends of one frame queue together for a caller: build gives the sending end to a
 * CaptureEngine and keeps the receiving end. Starting, stopping and the ended check go straight to
 * the engine, while frames are read from the queue without touching it. A moved-from capturer has
 * no engine, so none of those engine calls may be made on it.
 */
#include "grabkit/capturer.hpp"

#include "grabkit/capturer/engine.hpp"
#include "grabkit/utils/x11.hpp"

namespace orvex::grabkit {

const char* build_error_text(ScreenCaptureBuildError error) {
  switch (error) {
    case ScreenCaptureBuildError::NotSupported:
      return "Screen capturing is not supported";
    case ScreenCaptureBuildError::PermissionNotGranted:
      return "Permission to capture the screen is not granted";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

ScreenCapturer::ScreenCapturer(std::unique_ptr<CaptureEngine> engine, FrameQueueReceiver frames)
    : engine_(std::move(engine)), frames_(std::move(frames)) {}
// Defaulted here and not in the header, which only declares CaptureEngine: unique_ptr needs the
// complete type to delete it.
ScreenCapturer::ScreenCapturer(ScreenCapturer&&) noexcept = default;
ScreenCapturer& ScreenCapturer::operator=(ScreenCapturer&&) noexcept = default;
ScreenCapturer::~ScreenCapturer() = default;

Result<ScreenCapturer> ScreenCapturer::build(ScreenCaptureOptions options) {
  auto supported = is_supported();
  if (!supported || !*supported) return fail(build_error_text(ScreenCaptureBuildError::NotSupported));
  auto [tx, rx] = make_frame_queue();
  auto engine = CaptureEngine::create(std::move(options), std::move(tx));
  if (!engine) return std::move(engine).error();
  return ScreenCapturer(std::move(*engine), std::move(rx));
}

Result<void> ScreenCapturer::start_capture() { return engine_->start_capture(); }

std::optional<ScreenFrame> ScreenCapturer::get_next_frame(std::optional<std::chrono::milliseconds> max_wait) {
  if (!max_wait) return frames_.recv();
  auto got = frames_.recv_timeout(*max_wait);
  if (got.status != RecvStatus::value) return std::nullopt;
  return std::move(got.value);
}

void ScreenCapturer::stop_capture() { engine_->stop_capture(); }

bool ScreenCapturer::capture_ended() const { return engine_->capture_ended(); }

}  // namespace orvex::grabkit
