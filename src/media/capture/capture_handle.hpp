// A running capture: the receiving end of its frame channel (until the engine
// takes it), its stop and pause flags and its worker's task.
//
// A paused worker takes no pictures but keeps what it has opened, so that it
// delivers again within about 100 ms of being resumed.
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
  // A worker that never pauses is given no pause flag (one is made for it).
  CaptureHandle(FrameReceiver frames, std::shared_ptr<std::atomic<bool>> stop, std::future<void> task,
                std::shared_ptr<std::atomic<bool>> paused = nullptr);
  CaptureHandle(CaptureHandle&&) = default;
  CaptureHandle& operator=(CaptureHandle&&) = default;

  // Moves the receiver out; fails the second time.
  Result<FrameReceiver> take_frame_receiver();

  // Sets the stop flag, then waits until the worker's task has ended. A second
  // call finds no task and returns at once. Releasing a handle without stop()
  // leaves the flag as it is.
  void stop();

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  void set_paused(bool paused) {
    if (paused_) paused_->store(paused);
  }
  bool paused() const { return paused_ && paused_->load(); }
  // The worker has ended by itself (or was stopped): nothing more will come.
  bool ended() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<FrameReceiver> receiver;
  };
  std::shared_ptr<Slot> frames_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::optional<std::future<void>> task_;
};

}  // namespace orvex
