// A bounded channel: any number of senders, one receiver.
//
// Senders offer without waiting (a full or closed channel is reported), the
// receiver waits with a time limit. The channel closes for the receiver when
// the last Sender is gone, and for the senders when the Receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvex {

enum class OfferResult { accepted, full, closed };
enum class RecvStatus { value, timeout, closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // an item arrived or the last sender left
  std::condition_variable writable;  // an item was taken or the receiver left
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Puts the item in the channel if there is room; never waits.
  OfferResult try_send(T item) const {
    if (!core_) return OfferResult::closed;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return OfferResult::closed;
      if (core_->items.size() >= core_->capacity) return OfferResult::full;
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return OfferResult::accepted;
  }

  // Waits up to `limit` for room; used where a short wait is allowed.
  template <class Rep, class Period>
  OfferResult send_timeout(T item, std::chrono::duration<Rep, Period> limit) const {
    if (!core_) return OfferResult::closed;
    {
      std::unique_lock lock(core_->mutex);
      bool room = core_->writable.wait_for(lock, limit, [&] {
        return !core_->receiver_alive || core_->items.size() < core_->capacity;
      });
      if (!core_->receiver_alive) return OfferResult::closed;
      if (!room) return OfferResult::full;
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return OfferResult::accepted;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> limit) {
    if (!core_) return {RecvStatus::closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->readable.wait_for(lock, limit, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!core_->items.empty()) {
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      lock.unlock();
      core_->writable.notify_one();
      return {RecvStatus::value, std::move(item)};
    }
    if (core_->senders == 0) return {RecvStatus::closed, std::nullopt};
    return {RecvStatus::timeout, std::nullopt};
  }

  // Takes an item if one is waiting; never waits.
  Received<T> try_recv() { return recv_timeout(std::chrono::nanoseconds(0)); }

  // Waits until an item arrives or every sender is gone.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->readable.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    lock.unlock();
    core_->writable.notify_one();
    return item;
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  explicit operator bool() const { return core_ != nullptr; }

  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace orvex
