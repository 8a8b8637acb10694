// The frame-arrived notice: a thread that calls back at a steady pace, for a
// capture loop that waits for "a new picture may be there" before it grabs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/result.hpp"

namespace orvex::platform::x11 {

class FrameTicker {
 public:
  // Calls `on_tick` every `interval` until stop(); the callback must not wait.
  static Result<std::unique_ptr<FrameTicker>> start(std::chrono::nanoseconds interval, std::function<void()> on_tick);
  ~FrameTicker();
  FrameTicker(const FrameTicker&) = delete;
  FrameTicker& operator=(const FrameTicker&) = delete;

  void stop();

  struct State;

 private:
  explicit FrameTicker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace orvex::platform::x11
