// The loopback listener that the browser comes back to at the end of a
// sign-in: bound to 127.0.0.1 on a port the system picks, open only while a
// sign-in waits. It serves every connection until a request for /callback
// arrives: a request for another path gets 404 and one without a readable
// request line gets 400, and neither ends the wait. The callback's
// connection is kept until the sign-in knows its outcome and answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex {

// A request is read up to the end of its headers, at most this many bytes.
inline constexpr std::size_t kCallbackRequestLimit = 8192;

class CallbackListener {
 public:
  // Binds 127.0.0.1:0; the system's error text on failure.
  static Result<std::unique_ptr<CallbackListener>> open();
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  std::uint16_t port() const;

  // Serves connections until the callback arrives (its decoded query
  // parameters) or `limit` passes ("login timed out after 5 minutes"). The
  // listening port is closed either way; only the callback's connection stays.
  Result<std::map<std::string, std::string>> wait(std::chrono::milliseconds limit);

  // Writes the whole `response` to the callback's connection (a failure to
  // write is ignored) and closes it.
  void answer(std::string_view response);

 private:
  struct Impl;
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pages the browser is shown.
std::string login_success_response();
// "400 Bad Request" with a short page that names `reason` (HTML-escaped).
std::string login_failure_response(std::string_view reason);

}  // namespace orvex
