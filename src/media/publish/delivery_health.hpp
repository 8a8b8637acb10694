// The stream's health as the ingest sees it, from the frames it has taken:
// healthy while they arrive at no less than 90% of the output rate; degraded
// once they have been below that (or stopped) for 5 s of the last 10 s, so
// that an uneven rate that keeps falling short is caught as surely as a
// stall, while one gap (a rebuild's held picture) is borne; recovering from
// the moment they are back at the rate until they have kept it for 5 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "media/publish/stream_status.hpp"

namespace orvex {

class DeliveryHealth {
 public:
  using Clock = std::chrono::steady_clock;
  // The span each look judges the rate over.
  static constexpr std::chrono::seconds kWindow{2};
  // How much time below the rate is borne, and how long the rate must be
  // kept again to be healthy.
  static constexpr std::chrono::seconds kPatience{5};
  // The span over which the time below the rate is added up.
  static constexpr std::chrono::seconds kHorizon{2 * kPatience};

  DeliveryHealth(std::uint32_t fps, Clock::time_point start);

  // One look at the count of frames the ingest has taken so far: healthy,
  // recovering or degraded.
  StreamHealth observe(Clock::time_point now, std::uint64_t frames_delivered);
  StreamHealth state() const { return state_; }

 private:
  bool at_rate(Clock::time_point now) const;
  // The time below the rate within the horizon before `now`.
  Clock::duration time_below(Clock::time_point now) const;

  double fps_;
  std::optional<Clock::time_point> first_frame_at_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  // Spans judged below the rate since the last degraded state: [from, to).
  std::deque<std::pair<Clock::time_point, Clock::time_point>> below_;
  Clock::time_point last_look_;
  std::optional<Clock::time_point> at_rate_since_;
  StreamHealth state_ = StreamHealth::healthy;
};

}  // namespace orvex
