/*
 * Ties a worker thread to its stop and pause flags and to the receiving end of its frame channel.
 * The handle is built before the thread, so that the worker can share its ended flag. stop() sets
 * the stop flag before it joins, since the join waits for a worker that ends by seeing that flag.
 */
#include "media/capture/capture_handle.hpp"

namespace orvex {

CaptureHandle::CaptureHandle(FrameReceiver frames, CaptureFlags flags)
    : frames_(std::make_shared<Slot>()),
      stop_(flags.stop ? std::move(flags.stop) : std::make_shared<std::atomic<bool>>(false)),
      paused_(flags.paused ? std::move(flags.paused) : std::make_shared<std::atomic<bool>>(false)) {
  frames_->receiver.emplace(std::move(frames));
}

Result<CaptureHandle> CaptureHandle::start(FrameReceiver frames, CaptureFlags flags, std::string name,
                                           std::size_t stack_bytes, std::function<void()> worker) {
  CaptureHandle handle(std::move(frames), std::move(flags));
  // The lambda keeps its own reference to the ended flag, so the flag outlives moves of the handle
  // while the worker runs.
  auto thread = NamedThread::spawn(std::move(name), stack_bytes, [ended = handle.worker_ended_, worker = std::move(worker)] {
    try {
      worker();
    } catch (...) {
      // A worker that throws has ended like one that returned.
    }
    ended->store(true);
  });
  if (!thread) return std::move(thread).error();
  handle.worker_ = std::move(*thread);
  return handle;
}

CaptureHandle CaptureHandle::without_worker(FrameReceiver frames) { return CaptureHandle(std::move(frames), {}); }

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this == &other) return *this;
  // The old worker must be joined before its flags and thread are overwritten.
  stop();
  frames_ = std::move(other.frames_);
  stop_ = std::move(other.stop_);
  paused_ = std::move(other.paused_);
  worker_ended_ = std::move(other.worker_ended_);
  worker_ = std::move(other.worker_);
  return *this;
}

Result<FrameReceiver> CaptureHandle::take_frame_receiver() {
  std::lock_guard lock(frames_->mutex);
  if (!frames_->receiver) return fail("frame receiver already taken for this capture handle");
  FrameReceiver rx = std::move(*frames_->receiver);
  // Moving from an optional's value leaves the optional engaged; this reset is what makes a second
  // call fail.
  frames_->receiver.reset();
  return rx;
}

void CaptureHandle::stop() {
  // The flag is null in a moved-from handle, whose destructor still comes through here.
  if (stop_) stop_->store(true);
  worker_.join();
}

}  // namespace orvex
