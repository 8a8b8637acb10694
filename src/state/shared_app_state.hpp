// The one AppState of the running studio behind its reader/writer lock,
// shared by reference count between the shell and the media engine.
//
// Lock order: whoever also locks the media engine takes the engine first.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "state/model.hpp"

namespace orvex {

class SharedAppState {
 public:
  explicit SharedAppState(AppState state) : state_(std::move(state)) {}

  // Runs `fn` with the state under the lock in shared mode and returns its result.
  template <class Fn>
  auto read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(static_cast<const AppState&>(state_));
  }

  // Runs `fn` with the state under the lock in exclusive mode.
  template <class Fn>
  auto write(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(state_);
  }

  AppState snapshot() const {
    return read([](const AppState& s) { return s; });
  }

 private:
  mutable std::shared_mutex mutex_;
  AppState state_;
};

using AppStateHandle = std::shared_ptr<SharedAppState>;

inline AppStateHandle make_app_state_handle(AppState state) {
  return std::make_shared<SharedAppState>(std::move(state));
}

}  // namespace orvex
