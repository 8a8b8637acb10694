// Picture buffers handed back once nobody reads them any more, so that the
// next pictures are copied into memory that is already mapped: a fresh
// buffer per 1080p picture costs a page fault for each of its 2000 pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex::grabkit {

class FrameBufferPool {
 public:
  explicit FrameBufferPool(std::size_t kept = 4) : kept_(kept) {}

  // A buffer handed back, as it was (size and stale bytes), when there is
  // one; else an empty one. A resize to its own size writes nothing.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  // Kept for a later take while fewer than `kept` wait; else released.
  void give(std::vector<std::uint8_t> buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_) free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::size_t kept_;
};

}  // namespace orvex::grabkit
