/*
 * Runs a callback on a thread of its own, once per interval, until stop() ends it. The thread and
 * the owner share one State: the mutex guards the stop flag, and the condition variable cuts the
 * wait for the next tick short. stop() joins the thread, so no callback runs after it returns.
 */
#include "platform/x11/frame_ticker.hpp"

#include <condition_variable>
#include <mutex>

#include "base/named_thread.hpp"

namespace orvex::platform::x11 {

struct FrameTicker::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  NamedThread thread;
};

FrameTicker::FrameTicker(std::shared_ptr<State> state) : state_(std::move(state)) {}

FrameTicker::~FrameTicker() { stop(); }

Result<std::unique_ptr<FrameTicker>> FrameTicker::start(std::chrono::nanoseconds interval,
                                                        std::function<void()> on_tick) {
  auto state = std::make_shared<State>();
  auto thread = NamedThread::spawn("", 0, [state, interval, on_tick = std::move(on_tick)] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(state->mutex);
    while (!state->stopping) {
      if (state->wake.wait_until(lock, next, [&] { return state->stopping; })) break;
      // Released so that stop() can set the flag while a callback runs.
      lock.unlock();
      on_tick();
      lock.lock();
      auto now = std::chrono::steady_clock::now();
      // With a 10 ms interval, a tick due at 100 that ends at 135 moves next to 110, already past,
      // so it becomes 145.
      next += interval;
      if (next < now) next = now + interval;  // never catch up with a burst
    }
  });
  if (!thread) return std::move(thread).error();
  state->thread = std::move(*thread);
  return std::unique_ptr<FrameTicker>(new FrameTicker(std::move(state)));
}

void FrameTicker::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace orvex::platform::x11
