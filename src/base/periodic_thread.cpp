#include "base/periodic_thread.hpp"

#include "base/log.hpp"

namespace orvex {

PeriodicThread::PeriodicThread(std::string name, std::chrono::nanoseconds period, std::function<void()> step)
    : stop_(std::make_shared<Stop>()) {
  auto started = NamedThread::spawn(name, 0, [stop = stop_, period, step = std::move(step)] {
    auto next = std::chrono::steady_clock::now();
    while (true) {
      step();
      next += period;
      std::unique_lock lock(stop->mutex);
      if (stop->cv.wait_until(lock, next, [&] { return stop->stopped; })) return;
    }
  });
  if (!started) {
    log::error(log::kProgramLogTarget, "Could not start {}: {}", name, started.message());
    return;
  }
  thread_ = std::move(*started);
}

PeriodicThread::~PeriodicThread() {
  {
    std::lock_guard lock(stop_->mutex);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  thread_.join();
}

}  // namespace orvex
