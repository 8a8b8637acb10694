// The preview channel: one place, each item one complete 480 x 270 JPEG file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/channel.hpp"

namespace orvex {

using PreviewJpeg = std::vector<std::uint8_t>;
using PreviewSender = Sender<PreviewJpeg>;
using PreviewReceiver = Receiver<PreviewJpeg>;

inline constexpr std::size_t kPreviewChannelCapacity = 1;
inline constexpr std::uint32_t kPreviewWidth = 480;
inline constexpr std::uint32_t kPreviewHeight = 270;
inline constexpr std::size_t kPreviewFrameBytes = std::size_t{kPreviewWidth} * kPreviewHeight * 3;

inline std::pair<PreviewSender, PreviewReceiver> make_preview_channel() {
  return make_channel<PreviewJpeg>(kPreviewChannelCapacity);
}

// Where a running preview reader delivers its pictures. The pipeline owns it
// and may attach or drop a sender while ffmpeg runs, so that a preview can
// join a running stream without a new ffmpeg.
class PreviewOutlet {
 public:
  void attach(PreviewSender sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  bool attached() const {
    std::lock_guard lock(mutex_);
    return sender_.has_value();
  }
  // Offers the picture without waiting; a full channel or no sender drops it.
  void offer(PreviewJpeg jpeg) const {
    std::lock_guard lock(mutex_);
    if (sender_) (void)sender_->try_send(std::move(jpeg));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PreviewSender> sender_;
};

}  // namespace orvex
