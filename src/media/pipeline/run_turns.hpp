// Whose turn it is to deliver pictures to the preview and the recording.
//
// During a change-over two runs compose side by side; only the one on turn
// hands pictures on, so neither the page nor a recording sees a picture
// twice or from both runs at once. A live run takes its turn when the
// publish has put it on air; any other takes it with its own first picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvex {

// Which of a pipeline's runs delivers its pictures: runs are numbered as they
// start, and the turn only ever passes to a newer one.
class RunTurns {
 public:
  bool on_turn(std::uint64_t run) const {
    std::lock_guard lock(mutex_);
    return current_ == run;
  }
  void take(std::uint64_t run) {
    std::lock_guard lock(mutex_);
    if (run <= current_) return;
    current_ = run;
    changed_.notify_all();
  }
  // A run that did not take over after all hands the turn back to `to`.
  void give_back(std::uint64_t run, std::uint64_t to) {
    std::lock_guard lock(mutex_);
    if (current_ == run) current_ = to;
  }
  // Waits at most `limit` for the run (or a newer one) to have the turn.
  bool wait_taken(std::uint64_t run, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return current_ >= run; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t current_ = 0;
};

// One run's place among the turns: whether it delivers, and whether its own
// first picture takes the turn.
struct RunTurn {
  std::shared_ptr<RunTurns> turns;
  std::uint64_t run = 0;
  bool takes_at_first_picture = true;

  // A picture of this run came: true when it is to be delivered.
  bool deliver() const {
    if (!turns) return true;
    if (takes_at_first_picture) turns->take(run);
    return turns->on_turn(run);
  }
};

}  // namespace orvex
