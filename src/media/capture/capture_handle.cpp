#include "media/capture/capture_handle.hpp"

namespace orvex {

CaptureHandle::CaptureHandle(FrameReceiver frames, std::shared_ptr<std::atomic<bool>> stop, std::future<void> task,
                             std::shared_ptr<std::atomic<bool>> paused)
    : frames_(std::make_shared<Slot>()),
      stop_(std::move(stop)),
      paused_(paused ? std::move(paused) : std::make_shared<std::atomic<bool>>(false)),
      task_(std::move(task)) {
  frames_->receiver.emplace(std::move(frames));
}

bool CaptureHandle::ended() const {
  if (!task_ || !task_->valid()) return true;
  return task_->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

Result<FrameReceiver> CaptureHandle::take_frame_receiver() {
  std::lock_guard lock(frames_->mutex);
  if (!frames_->receiver) return fail("frame receiver already taken for this capture handle");
  FrameReceiver rx = std::move(*frames_->receiver);
  frames_->receiver.reset();
  return rx;
}

void CaptureHandle::stop() {
  stop_->store(true);
  if (!task_) return;
  std::future<void> task = std::move(*task_);
  task_.reset();
  if (task.valid()) {
    try {
      task.get();
    } catch (...) {
      // The worker's own outcome is discarded.
    }
  }
}

}  // namespace orvex
