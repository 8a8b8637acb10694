#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace orvex {

// A value behind a reader/writer lock. `read` and `write` run a function on the
// value under the shared or the exclusive lock and pass its result back.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const T&>(value_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace orvex
