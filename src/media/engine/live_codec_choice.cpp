/*
 * Picks the live codec once and shares the answer between threads. begin() or get() claims the
 * choice under the mutex, choose() tests without it and then publishes, and get() sleeps until the
 * codec is set.
 */
#include "media/engine/live_codec_choice.hpp"

#include "media/ffmpeg/encoder_availability.hpp"

namespace orvex {

LiveCodecChoice::LiveCodecChoice(Check check, std::function<void(const std::string&)> on_chosen)
    : check_(std::move(check)), on_chosen_(std::move(on_chosen)) {}

LiveCodecChoice::~LiveCodecChoice() {
  NamedThread running;
  {
    std::lock_guard lock(mutex_);
    running = std::move(thread_);
  }
  // Joined with the mutex released, since choose() needs it to publish before its thread can end.
  if (running.joinable()) running.join();
}

void LiveCodecChoice::choose() {
  std::string codec = detect_live_codec(check_);
  if (on_chosen_) on_chosen_(codec);
  std::lock_guard lock(mutex_);
  codec_ = std::move(codec);
  done_.notify_all();
}

void LiveCodecChoice::begin() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  auto spawned = NamedThread::spawn("orvex-codec", 0, [this] { choose(); });
  if (!spawned) return;  // get() chooses on its caller's thread instead
  started_ = true;
  thread_ = std::move(*spawned);
}

std::string LiveCodecChoice::get() {
  begin();
  std::unique_lock lock(mutex_);
  if (!started_) {
    // Claimed before unlocking, so that a second caller waits below instead of testing again.
    started_ = true;
    lock.unlock();
    choose();
    lock.lock();
  }
  done_.wait(lock, [this] { return codec_.has_value(); });
  return *codec_;
}

std::optional<std::string> LiveCodecChoice::chosen() const {
  std::lock_guard lock(mutex_);
  return codec_;
}

}  // namespace orvex
