// A capture of one screen or window that hands out its pictures one frame at
// a time. Built, started once, read, stopped once, then released, all from
// the owner's one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "grabkit/frame.hpp"
#include "grabkit/frame_buffer_pool.hpp"
#include "grabkit/targets.hpp"
#include "platform/pulse/audio_device_layer.hpp"

namespace orvex::grabkit {

namespace pulse = orvex::platform::pulse;

struct CaptureArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CaptureArea&) const = default;
};

struct ScreenCaptureOptions {
  // The pace at which pictures are taken (1 to 60 from the program's callers).
  std::uint32_t fps = 30;
  bool show_cursor = true;
  // The system's capture border; the X server draws none, so this has no effect.
  bool show_highlight = false;
  std::optional<CaptureTarget> target;  // absent: the primary display
  std::optional<CaptureArea> crop_area;  // absent: the target's whole size
  // BGRA: each picture as grabbed (BGRA, or BGRx when it is opaque); RGBA:
  // converted as it is copied; BGR: an opaque picture packed as B, G, R as
  // it is copied (a quarter fewer bytes), one with alpha converted to RGBA.
  FrameType output_type = FrameType::BGRA;
  // Where pictures are copied to, when the receiver hands its buffers back.
  std::shared_ptr<FrameBufferPool> buffers;
  // Also queue what the default output device plays as SystemAudioFrames.
  bool captures_audio = false;
  // The audio layer of that loopback; absent: the machine's PulseAudio.
  std::shared_ptr<pulse::AudioDeviceLayer> audio_layer;
};

enum class ScreenCaptureBuildError { NotSupported, PermissionNotGranted };
const char* build_error_text(ScreenCaptureBuildError error);

class CaptureEngine;

class ScreenCapturer {
 public:
  // Fails with "Screen capturing is not supported", or with the target's own
  // error when no primary display can be found.
  static Result<ScreenCapturer> build(ScreenCaptureOptions options);

  ScreenCapturer(ScreenCapturer&&) noexcept;
  ScreenCapturer& operator=(ScreenCapturer&&) noexcept;
  ~ScreenCapturer();

  // Runs the capture thread; returns once it captures, or with its failure.
  Result<void> start_capture();
  // The oldest queued frame; waits while none is queued (at most `max_wait`
  // when given, then nothing).
  std::optional<ScreenFrame> get_next_frame(std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
  void stop_capture();
  // The capture thread has ended by itself (the window closed, the display
  // went away): no frame will come any more.
  bool capture_ended() const;

 private:
  ScreenCapturer(std::unique_ptr<CaptureEngine> engine, FrameQueueReceiver frames);
  std::unique_ptr<CaptureEngine> engine_;
  FrameQueueReceiver frames_;
};

}  // namespace orvex::grabkit
