// Keeps what the native side emits, in order and from any thread: the events
// (name and payload) and, for tests that check the order of events and
// answers, one line per event beside lines of the test's own.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/shell_interfaces.hpp"

namespace orvex::test {

class EventRecorder final : public app::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    lines_.push_back("event " + std::string(name) + " " + payload);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // A line of the test's own (an answer, say) after what came so far.
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // How many events of this name came.
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) n += event.first == name ? 1 : 0;
    return n;
  }
  // The events' names, in order.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event.first);
    return out;
  }
  // Every event so far, one "<name> <payload>" a line.
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [name, payload] : events_) out += name + " " + payload + "\n";
    return out;
  }
  // "event <name> <payload>" per event, and the noted lines, in order.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> lines_;
};

}  // namespace orvex::test
