/*
 * Runs a step on its own thread against absolute deadlines, until the destructor sets the shared
 * stop flag and wakes the wait.
 */
#include "app/periodic_thread.hpp"

#include <pthread.h>

namespace orvex {

PeriodicThread::PeriodicThread(std::string name, std::chrono::nanoseconds period, std::function<void()> step)
    : stop_(std::make_shared<Stop>()) {
  thread_ = std::thread([stop = stop_, name = std::move(name), period, step = std::move(step)] {
    // Linux takes at most 15 characters here and refuses a longer name whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto next = std::chrono::steady_clock::now();
    while (true) {
      step();
      next += period;
      std::unique_lock lock(stop->mutex);
      if (stop->cv.wait_until(lock, next, [&] { return stop->stopped; })) return;
    }
  });
}

PeriodicThread::~PeriodicThread() {
  {
    std::lock_guard lock(stop_->mutex);
    stop_->stopped = true;
  }
  stop_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvex
