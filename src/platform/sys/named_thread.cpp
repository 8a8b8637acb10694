/*
 * Starts detached threads that carry their full name in thread-local storage, beside the shortened
 * one given to the system.
 */
#include "platform/sys/named_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/os_error.hpp"

namespace orvex::sys {
namespace {
thread_local std::string t_full_name;
constexpr std::size_t kOsNameBytes = 15;
}  // namespace

std::string_view os_thread_name(std::string_view name) { return name.substr(0, kOsNameBytes); }

const std::string& current_thread_name() { return t_full_name; }

Result<void> start_detached_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      // Must run on the new thread, since t_full_name is a separate string in each thread.
      t_full_name = std::move(name);
      std::string os_name(os_thread_name(t_full_name));
      // pthread_setname_np refuses a longer name outright instead of cutting it, hence
      // os_thread_name first.
      pthread_setname_np(pthread_self(), os_name.c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  return success();
}

}  // namespace orvex::sys
