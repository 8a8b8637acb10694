// A running capture: the receiving end of its frame channel (until the engine
// takes it), its stop and pause flags and its worker's thread, which the
// handle owns. Stopping sets the stop flag and joins the thread; dropping the
// handle, or assigning over it, stops it.
//
// A paused worker takes no pictures but keeps what it has opened, so that it
// delivers again within about 100 ms of being resumed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "media/capture/capture_frame.hpp"
#include "media/capture/capture_wait.hpp"

namespace orvex {

class CaptureHandle {
 public:
  // Starts `worker` on a thread named `name` with a stack of `stack_bytes`
  // (0: the system default). The worker reads `flags` and sends into the
  // channel whose receiving end is `frames`; its own outcome is not looked at.
  // Fails with the system's error text.
  static Result<CaptureHandle> start(FrameReceiver frames, CaptureFlags flags, std::string name,
                                     std::size_t stack_bytes, std::function<void()> worker);
  // A capture whose pictures some other part sends into `frames`: it has no
  // worker, so it counts as ended from the start.
  static CaptureHandle without_worker(FrameReceiver frames);

  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle() { stop(); }

  // Moves the receiver out; fails the second time.
  Result<FrameReceiver> take_frame_receiver();

  // Sets the stop flag, then joins the worker. A second call finds no worker
  // and returns at once.
  void stop();

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  void set_paused(bool paused) {
    if (paused_) paused_->store(paused);
  }
  bool paused() const { return paused_ && paused_->load(); }
  // The worker has ended by itself (or was stopped): nothing more will come.
  bool ended() const { return !worker_.joinable() || worker_ended_->load(); }

 private:
  CaptureHandle(FrameReceiver frames, CaptureFlags flags);

  struct Slot {
    std::mutex mutex;
    std::optional<FrameReceiver> receiver;
  };
  std::shared_ptr<Slot> frames_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<std::atomic<bool>> worker_ended_ = std::make_shared<std::atomic<bool>>(false);
  NamedThread worker_;
};

}  // namespace orvex
