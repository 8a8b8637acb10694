// Threads with a chosen stack size and name, and a detached "blocking task"
// whose completion can be waited for.
//
// A NamedThread is joined when it is dropped: whoever holds it owns the
// thread's end. Code that lets a thread run on says so by calling detach().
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

// Runs `body` on a detached thread; the future is ready when the body has
// ended (an exception escaping the body is stored, not rethrown there).
// Dropping the future never waits.
Result<std::future<void>> run_blocking(std::string name, std::size_t stack_bytes, std::function<void()> body);

}  // namespace orvex
