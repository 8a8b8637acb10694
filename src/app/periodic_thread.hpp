// A named thread that runs one step at once and then on a fixed period
// measured from its start: a step that comes late is followed at once by the
// ones it missed (catch-up, no skipping). Stops and joins on destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvex {

class PeriodicThread {
 public:
  PeriodicThread(std::string name, std::chrono::nanoseconds period, std::function<void()> step);
  ~PeriodicThread();
  PeriodicThread(const PeriodicThread&) = delete;
  PeriodicThread& operator=(const PeriodicThread&) = delete;

 private:
  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<Stop> stop_;
  std::thread thread_;
};

}  // namespace orvex
