#include "media/publish/delivery_health.hpp"

#include <algorithm>

namespace orvex {

DeliveryHealth::DeliveryHealth(std::uint32_t fps, Clock::time_point start)
    : fps_(std::max<std::uint32_t>(fps, 1)) {
  // Nothing has reached the ingest yet: below the rate from the start on.
  below_since_ = start;
}

bool DeliveryHealth::at_rate(Clock::time_point now) const {
  if (!first_frame_at_ || samples_.empty()) return false;
  // The span looked at: the window, or the time since the first frame when
  // that is shorter; a span too short to judge counts as at the rate.
  const Clock::time_point from = std::max(now - kWindow, *first_frame_at_);
  const double span = std::chrono::duration<double>(now - from).count();
  if (span < 0.5) return true;
  // The count at the start of the span: the newest sample taken at or before it.
  std::uint64_t at_from = samples_.front().second;
  for (const auto& [when, count] : samples_) {
    if (when > from) break;
    at_from = count;
  }
  const double delivered = static_cast<double>(samples_.back().second - at_from);
  // One frame of slack for where the span cuts the frames.
  return delivered + 1.0 >= 0.9 * fps_ * span;
}

StreamHealth DeliveryHealth::observe(Clock::time_point now, std::uint64_t frames_delivered) {
  if (!first_frame_at_ && frames_delivered > 0) first_frame_at_ = now;
  if (!samples_.empty() && frames_delivered < samples_.back().second) frames_delivered = samples_.back().second;
  samples_.emplace_back(now, frames_delivered);
  while (samples_.size() > 2 && samples_[1].first <= now - kWindow) samples_.pop_front();

  if (at_rate(now)) {
    below_since_.reset();
    if (!at_rate_since_) at_rate_since_ = now;
    if (state_ == StreamHealth::degraded) state_ = StreamHealth::recovering;
    if (state_ == StreamHealth::recovering && now - *at_rate_since_ >= kPatience) state_ = StreamHealth::healthy;
  } else {
    at_rate_since_.reset();
    if (!below_since_) below_since_ = now;
    if (state_ == StreamHealth::recovering || now - *below_since_ >= kPatience) state_ = StreamHealth::degraded;
  }
  return state_;
}

}  // namespace orvex
