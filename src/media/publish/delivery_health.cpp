#include "media/publish/delivery_health.hpp"

#include <algorithm>

namespace orvex {

DeliveryHealth::DeliveryHealth(std::uint32_t fps, Clock::time_point start)
    : fps_(std::max<std::uint32_t>(fps, 1)), last_look_(start) {
  // Nothing has reached the ingest yet: a first look that finds it so counts
  // the time from the start as below the rate.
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

DeliveryHealth::Clock::duration DeliveryHealth::time_below(Clock::time_point now) const {
  const Clock::time_point horizon = now - kHorizon;
  Clock::duration total{};
  for (const auto& [from, to] : below_)
    if (to > horizon) total += to - std::max(from, horizon);
  return total;
}

StreamHealth DeliveryHealth::observe(Clock::time_point now, std::uint64_t frames_delivered) {
  if (!first_frame_at_ && frames_delivered > 0) first_frame_at_ = now;
  if (!samples_.empty() && frames_delivered < samples_.back().second) frames_delivered = samples_.back().second;
  samples_.emplace_back(now, frames_delivered);
  while (samples_.size() > 2 && samples_[1].first <= now - kWindow) samples_.pop_front();

  const bool below = !at_rate(now);
  // The time since the last look is judged by this look.
  if (below && now > last_look_) {
    if (!below_.empty() && below_.back().second == last_look_)
      below_.back().second = now;
    else
      below_.emplace_back(last_look_, now);
  }
  while (!below_.empty() && below_.front().second <= now - kHorizon) below_.pop_front();
  last_look_ = now;

  if (!below) {
    if (!at_rate_since_) at_rate_since_ = now;
    if (state_ == StreamHealth::degraded) state_ = StreamHealth::recovering;
    if (state_ == StreamHealth::recovering && now - *at_rate_since_ >= kPatience) state_ = StreamHealth::healthy;
  } else {
    at_rate_since_.reset();
    if (state_ == StreamHealth::recovering || time_below(now) >= kPatience) {
      state_ = StreamHealth::degraded;
      // The shortfall so far is told; the way back is judged afresh.
      below_.clear();
      below_.emplace_back(now, now);
    }
  }
  return state_;
}

bool IngestIntake::silent(Clock::time_point now, std::uint64_t acked, std::uint64_t received) {
  if (!answer_) {
    // What the ingest sent before (the handshake, the publish's answers) is no answer.
    answer_ = Answer{now, acked, received};
    return false;
  }
  if (received > answer_->received) {
    // A program that answers as asked does so within a window of what it
    // read, and reads what its kernel took soon after; a few windows leave
    // room for reads that take several at once.
    const bool paced = acked - answer_->acked <= 8 * std::uint64_t{kAnswerWindow};
    paced_answers_ = paced ? paced_answers_ + 1 : 0;
    answer_ = Answer{now, acked, received};
    return false;
  }
  return paced_answers_ >= 2 && acked - answer_->acked > 2 * std::uint64_t{kAnswerWindow} &&
         now - answer_->at >= kSilence;
}

std::uint64_t IngestIntake::look(Clock::time_point now, std::uint64_t delivered, std::uint64_t acked,
                                 std::uint64_t written, std::optional<std::uint32_t> window, std::uint64_t received) {
  if (!window || (!samples_.empty() && acked < samples_.back().acked) || (answer_ && acked < answer_->acked)) {
    samples_.clear();
    answer_.reset();
    paced_answers_ = 0;
    stalled_ = false;
  }
  if (!window) return delivered;
  const bool quiet = silent(now, acked, received);
  samples_.push_back({now, acked, acked + *window, written > acked});
  while (samples_.size() > 2 && samples_[1].at <= now - kSpan) samples_.pop_front();
  const Sample& from = samples_.front();
  bool stalled = false;
  if (now - from.at >= kSpan) {
    const std::uint64_t took = acked - from.acked;
    const std::uint64_t room = samples_.back().edge > from.edge ? samples_.back().edge - from.edge : 0;
    // Bytes went into its buffer faster than it made room, or bytes wait at
    // a window that stayed closed.
    stalled = took > 0 ? 2 * room < took : samples_.back().waiting && room == 0;
  }
  stalled = stalled || quiet;
  if (stalled && !stalled_) taken_at_stall_ = delivered;
  stalled_ = stalled;
  return stalled_ ? std::min(delivered, taken_at_stall_) : delivered;
}

std::uint64_t IngestReach::look(Clock::time_point now, std::uint64_t acked, std::uint64_t received, bool answers) {
  // A new connection: what was heard of the one before tells nothing of it.
  const bool fresh = acked < last_acked_ || received < last_received_;
  if (fresh) last_acked_ = last_received_ = 0;
  if (!answers || fresh) {
    reach_.reset();
  } else if (!reach_) {
    // From here on by its answers: what it had by the look before.
    reach_ = last_acked_;
    heard_at_ = now;
    acked_when_heard_ = last_acked_;
  } else if (received > last_received_) {
    const std::uint64_t answers_heard = (received - last_received_ + kSmallestAnswer - 1) / kSmallestAnswer;
    reach_ = std::max(*reach_, std::min(last_acked_, *reach_ + answers_heard * IngestIntake::kAnswerWindow));
    heard_at_ = now;
    acked_when_heard_ = last_acked_;
  }
  last_acked_ = acked;
  last_received_ = received;
  // Silent for a while, and owing an answer: at a low rate the next answer
  // is due only once another window has gone out.
  const bool owes = acked - acked_when_heard_ > 2 * std::uint64_t{IngestIntake::kAnswerWindow};
  if (!reach_ || now - heard_at_ <= kHeard || !owes) return acked;
  return std::min(*reach_, acked);
}

}  // namespace orvex
