/*
 * Sleeps in steps of at most kPauseStep and looks at the flags between them, so a stop is noticed
 * within about one step.
 */
#include "media/capture/capture_wait.hpp"

#include <algorithm>
#include <thread>

namespace orvex {

bool wait_while_paused(const CaptureFlags& flags) {
  while (!flags.stopped()) {
    if (!flags.is_paused()) return true;
    std::this_thread::sleep_for(kPauseStep);
  }
  return false;
}

bool wait_unpaused_for(const CaptureFlags& flags, std::chrono::milliseconds period) {
  auto left = period;
  while (left.count() > 0) {
    if (!wait_while_paused(flags)) return false;
    // A period of 120 ms is slept as 50, 50 and 20; time spent paused is not taken off.
    const auto step = std::min(left, kPauseStep);
    std::this_thread::sleep_for(step);
    left -= step;
  }
  return !flags.stopped();
}

}  // namespace orvex
