// The waits a capture worker makes between pictures: while it is paused, and
// before it looks for a target that went away once more.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace orvex {

struct CaptureFlags {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> paused;

  bool stopped() const { return stop->load(); }
  bool is_paused() const { return paused->load(); }
};

// How often a worker whose target is gone looks for it again (while it is
// not paused).
inline constexpr std::chrono::milliseconds kTargetRetryPeriod{2000};
// How often a paused worker looks at its flags: it resumes within this.
inline constexpr std::chrono::milliseconds kPauseStep{50};

// Returns once the worker is not paused (true) or is stopped (false).
bool wait_while_paused(const CaptureFlags& flags);
// Waits `period` of time spent unpaused; false when stopped meanwhile.
bool wait_unpaused_for(const CaptureFlags& flags, std::chrono::milliseconds period = kTargetRetryPeriod);

}  // namespace orvex
