// The capture thread of a capturer and the handler that turns each grabbed
// picture into a packed frame of the capturer's crop area.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "grabkit/capturer.hpp"
#include "grabkit/frame.hpp"
#include "platform/x11/frame_grabber.hpp"

namespace orvex::grabkit::x11 {

enum class Toggle { system_default, on, off };
enum class PixelFormat { B8G8R8A8_UNORM, R8G8B8A8_UNORM };

struct HandlerFlags {
  CaptureArea crop_area;  // always present: the asked area or the target's size
  FrameQueueSender frames;
  std::shared_ptr<FrameBufferPool> buffers;  // absent: a fresh buffer per picture
  // As ScreenCaptureOptions::output_type: RGBA or BGR converted as they are
  // copied, any other type as grabbed (BGRA or BGRx).
  FrameType output_type = FrameType::BGRA;
};

struct WinCaptureSettings {
  platform::x11::CaptureItemKind item_kind = platform::x11::CaptureItemKind::monitor;
  std::uint64_t item_handle = 0;
  Toggle cursor_capture = Toggle::system_default;
  Toggle capture_border = Toggle::system_default;
  PixelFormat pixel_format = PixelFormat::B8G8R8A8_UNORM;
  std::uint32_t fps = 30;  // the pace of the grabs
  HandlerFlags flags;
};

// Set once by stop or by the closed handler; pictures in flight are then ignored.
using HaltFlag = std::shared_ptr<std::atomic<bool>>;

// Stands in for the capture thread's message queue: a posted quit ends its loop.
struct QuitSignal {
  std::mutex mutex;
  std::condition_variable posted;
  bool quit = false;
  void post();
};

class WinCaptureHandler {
 public:
  WinCaptureHandler(HandlerFlags flags, HaltFlag halt, std::shared_ptr<QuitSignal> quit);

  // Cuts the picture to the crop area into a new packed frame and queues it.
  void on_frame_arrived(const platform::x11::Picture& picture);
  // The item went away: halt, say "Closed" and end the capture thread.
  void on_closed();

  std::mutex& lock() { return lock_; }

 private:
  HandlerFlags flags_;
  HaltFlag halt_;
  std::shared_ptr<QuitSignal> quit_;
  std::mutex lock_;
};

// The running capture thread, as stop_capture needs it.
class CaptureControl {
 public:
  CaptureControl(NamedThread thread, HaltFlag halt, std::shared_ptr<QuitSignal> quit,
                 std::shared_ptr<std::atomic<bool>> finished)
      : thread_(std::move(thread)), halt_(std::move(halt)), quit_(std::move(quit)), finished_(std::move(finished)) {}
  CaptureControl(CaptureControl&&) = default;
  CaptureControl& operator=(CaptureControl&&) = default;

  // Sets the halt flag, posts quit and waits for the thread to end.
  void stop();
  // The thread has left its loop (stopped, or the item was closed).
  bool finished() const { return finished_->load(); }

 private:
  NamedThread thread_;
  HaltFlag halt_;
  std::shared_ptr<QuitSignal> quit_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Starts the capture thread; returns once it captures, or with the failure
// that ended it.
Result<CaptureControl> start_free_threaded(WinCaptureSettings settings);

// Copies `rows` rows of `row_length` bytes from `src` (rows `pitch` apart)
// to `dst`, packed.
void copy_rows_packed(std::size_t rows, const std::uint8_t* src, std::size_t pitch, std::uint8_t* dst,
                      std::size_t row_length);

}  // namespace orvex::grabkit::x11
