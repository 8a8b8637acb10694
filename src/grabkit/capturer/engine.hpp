// The engine behind a capturer: what to capture, how, and the running capture.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "grabkit/capturer.hpp"
#include "grabkit/capturer/engine/loopback_audio.hpp"
#include "grabkit/capturer/engine/x11.hpp"

namespace orvex::grabkit {

// The asked crop area with each value rounded down and made even away from
// zero, or the whole target (the primary display without a target).
Result<CaptureArea> get_crop_area(const ScreenCaptureOptions& options);

class CaptureEngine {
 public:
  static Result<std::unique_ptr<CaptureEngine>> create(ScreenCaptureOptions options, FrameQueueSender frames);
  ~CaptureEngine();

  Result<void> start_capture();
  void stop_capture();
  bool capture_ended() const { return control_ && control_->finished(); }

 private:
  CaptureEngine() = default;
  ScreenCaptureOptions options_;
  x11::WinCaptureSettings settings_;
  // Keeps the queue open for the receiver while the capturer lives.
  FrameQueueSender frames_;
  std::optional<x11::CaptureControl> control_;
  // With captures_audio: the system-audio loopback, stopped with the capture.
  std::unique_ptr<LoopbackAudio> loopback_;
};

}  // namespace orvex::grabkit
