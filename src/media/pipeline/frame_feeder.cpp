#include "media/pipeline/frame_feeder.hpp"

#include <chrono>

namespace orvex {
namespace {
using namespace std::chrono_literals;
constexpr auto kAcceptStep = 100ms;
constexpr auto kFrameWait = 200ms;
}  // namespace

std::optional<std::span<const std::uint8_t>> FeederFrames::prepare(const CaptureFrame& frame) {
  if (frame.is_yuv || !frame.data) return std::nullopt;
  const std::vector<std::uint8_t>& data = *frame.data;
  const std::uint64_t stated = std::uint64_t{frame.width} * frame.height * 4;
  if (frame.width == width_ && frame.height == height_) {
    // A buffer of any other length would shift every later picture of the raw stream.
    if (data.size() != stated) return std::nullopt;
    return std::span<const std::uint8_t>(data);
  }
  if (data.size() < stated || frame.width == 0 || frame.height == 0) return std::nullopt;
  if (!resizer_ || resizer_->src_width() != frame.width || resizer_->src_height() != frame.height) {
    resizer_.emplace(frame.width, frame.height, width_, height_);
    out_.resize(std::size_t{width_} * height_ * 4);
  }
  resizer_->resize(data.data(), out_.data());
  return std::span<const std::uint8_t>(out_);
}

void frame_feeder_thread(platform::sys::LoopbackListener listener, SharedFrameReceiver frames, std::uint32_t width,
                         std::uint32_t height, StopFlag stop) {
  std::optional<platform::sys::TcpConnection> conn;
  while (!conn) {
    if (stop->load()) return;
    auto accepted = listener.accept_for(kAcceptStep);
    if (!accepted) return;
    if (accepted->has_value()) conn.emplace(std::move(**accepted));
  }
  (void)conn->set_nodelay();
  FeederFrames prep(width, height);
  while (!stop->load()) {
    auto got = frames->recv_timeout(kFrameWait);
    if (got.status == RecvStatus::timeout) continue;
    if (got.status == RecvStatus::closed) break;
    auto bytes = prep.prepare(*got.value);
    if (!bytes) continue;
    if (!conn->write_all(bytes->data(), bytes->size())) break;
  }
}

}  // namespace orvex
