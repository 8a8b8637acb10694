// Detached threads with a name. The system keeps at most 15 bytes of a
// thread name, so the full name is also kept for the thread's own use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex::sys {

// Starts `body` on a new detached thread named `name`; fails with the
// system's text when no thread can be made.
Result<void> start_detached_thread(std::string name, std::function<void()> body);

// The full name given to the calling thread by start_detached_thread (empty
// for other threads).
const std::string& current_thread_name();

// The part of `name` the system keeps: its first 15 bytes.
std::string_view os_thread_name(std::string_view name);

}  // namespace orvex::sys
