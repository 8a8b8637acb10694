/*
 * A warm-up on its own thread and a later check() both go through find_out(), which notes in runs_
 * each program that ran successfully. The warm-up's Choice is discarded; check() waits for
 * warming_ to clear, then works the choice out again with that note in place.
 */
#include "media/recording/recording_preflight.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "media/recording/recording_encoder.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {

RecordingPreflight::RecordingPreflight(Locate locate, Available available)
    : locate_(std::move(locate)), available_(std::move(available)) {}

RecordingPreflight::~RecordingPreflight() {
  // The warm-up uses this object's members, so they must outlive it.
  if (thread_.joinable()) thread_.join();
}

void RecordingPreflight::warm(std::string encoder_setting) {
  std::lock_guard lock(mutex_);
  if (warm_begun_) return;
  warm_begun_ = true;
  // Set before the spawn, so a check() that beats the new thread still waits.
  warming_ = true;
  auto started = NamedThread::spawn("orvex-rec-warm", 0, [this, setting = std::move(encoder_setting)] {
    (void)find_out(setting);
    {
      std::lock_guard done(mutex_);
      warming_ = false;
    }
    warmed_.notify_all();
  });
  // Still under the lock: a failed spawn clears warming_ before check() could wait for a
  // notification that never comes.
  if (started)
    thread_ = std::move(*started);
  else
    warming_ = false;
}

Result<RecordingPreflight::Choice> RecordingPreflight::check(const std::string& encoder_setting) {
  {
    std::unique_lock lock(mutex_);
    warmed_.wait(lock, [&] { return !warming_; });
  }
  // find_out() locks mutex_ itself, so the wait's lock is released first.
  return find_out(encoder_setting);
}

Result<RecordingPreflight::Choice> RecordingPreflight::find_out(const std::string& encoder_setting) {
  Choice choice;
  choice.ffmpeg = locate_();
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = runs_.contains(choice.ffmpeg);
  }
  if (!known) {
    auto version = platform::sys::ChildProcess::start(
        choice.ffmpeg, {"-version"},
        {platform::sys::Stdio::null, platform::sys::Stdio::null, platform::sys::Stdio::null});
    bool runs = false;
    if (version) {
      auto status = version->wait();
      runs = status && status->success();
    }
    // A failure is not remembered; the next call tries the program again.
    if (!runs) return fail(fmt::format("Cannot execute ffmpeg at '{}'", choice.ffmpeg));
    std::lock_guard lock(mutex_);
    runs_.insert(choice.ffmpeg);
  }
  // Each codec's test encode is asked once per process; later calls are answered at once.
  choice.codec = choose_recording_codec(
      encoder_setting, [&](const std::string& candidate) { return available_(choice.ffmpeg, candidate); });
  return choice;
}

}  // namespace orvex
