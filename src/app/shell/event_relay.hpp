// An EventEmitter that exists before its receiver: the command side is built
// first and emits into the relay; the window attaches itself once it stands.
// Events sent while nothing is attached are dropped, as undeliverable events are.
#pragma once

#include <memory>
#include <mutex>

#include "app/shell/shell_interfaces.hpp"

namespace orvex::app {

class EventRelay final : public EventEmitter {
 public:
  void attach(std::shared_ptr<EventEmitter> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  void detach() { attach(nullptr); }

  void emit(std::string_view event, std::string payload_json) override {
    std::shared_ptr<EventEmitter> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (target) target->emit(event, std::move(payload_json));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<EventEmitter> target_;
};

}  // namespace orvex::app
