// A running capture: the receiving end of its frame channel (until the engine
// takes it), its stop flag and its worker's task.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "media/capture/capture_frame.hpp"

namespace orvex {

class CaptureHandle {
 public:
  // `task` completes when the worker has ended; its outcome is not looked at.
  CaptureHandle(FrameReceiver frames, std::shared_ptr<std::atomic<bool>> stop, std::future<void> task);
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&&) = default;

  // Moves the receiver out; fails the second time.
  Result<FrameReceiver> take_frame_receiver();

  // Sets the stop flag, then waits until the worker's task has ended. A second
  // call finds no task and returns at once. Releasing a handle without stop()
  // leaves the flag as it is.
  void stop();

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<FrameReceiver> receiver;
  };
  std::shared_ptr<Slot> frames_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::future<void>> task_;
};

}  // namespace orvex
