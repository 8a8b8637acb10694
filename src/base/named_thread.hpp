// Threads with a chosen stack size and name.
//
// The rule: a thread is a NamedThread held by the object that starts it, told
// to end and joined when that object is dropped (the command pool's workers
// are the pool's). run_on_own_thread is a thread started and joined within
// one call. run_blocking's detached thread stays in two places only, each
// because nothing can own its end: a recording's encoder (a stop answers at
// once while ffmpeg finishes the file; the quit waits for it only up to its
// limit, so that a stuck ffmpeg cannot hold the program open) and the task
// that settles a recording which ended by itself (started on the recording's
// own thread, it takes the engine's lock, which the engine's owner may hold
// while it waits for that thread).
//
// Linux keeps at most 15 bytes of a thread name; longer names are cut on a
// UTF-8 character boundary for the OS, and callers log the full name.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex {

inline constexpr std::size_t kOsThreadNameMax = 15;

// The longest leading part of `name` that fits an OS thread name: at most 15
// bytes, cut before a NUL and never inside a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// A joinable thread; joins when dropped or assigned over, unless it was
// detached. Whoever drops it must first have told the thread to end.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Starts `body` on a new thread with a stack of `stack_bytes` (0: the
  // system default) named after `name` (empty: no name). Fails with the
  // system's error text.
  static Result<NamedThread> spawn(std::string name, std::size_t stack_bytes, std::function<void()> body);

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// The full name given to the calling thread when it was started (empty for
// threads started elsewhere).
const std::string& current_thread_name();

// Runs `body` on a new thread and waits for its end: for a call that must
// not run on the calling thread (a modal dialog, a listing that may wait).
// Fails with the system's error text when no thread starts, and with an
// exception's text ("unknown failure" without one) when one escapes the body.
Result<void> run_on_own_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// Runs `body` on a detached thread; the future is ready when the body has
// ended (an exception escaping the body is stored, not rethrown there).
// Dropping the future never waits.
Result<std::future<void>> run_blocking(std::string name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace orvex
