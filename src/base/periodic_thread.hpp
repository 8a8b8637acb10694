// A named thread that runs one step at once and then on a fixed period
// measured from its start: a step that comes late is followed at once by the
// ones it missed (catch-up, no skipping). The object owns its thread: it
// stops and joins it when dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/named_thread.hpp"

namespace orvex {

class PeriodicThread {
 public:
  // A thread that cannot be started is logged; the object then runs no step.
  PeriodicThread(std::string name, std::chrono::nanoseconds period, std::function<void()> step);
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

  bool running() const { return thread_.joinable(); }

 private:
  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<Stop> stop_;
  NamedThread thread_;
};

}  // namespace orvex
