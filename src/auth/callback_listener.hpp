// The loopback listener that the browser comes back to at the end of a
// sign-in: bound to 127.0.0.1 on a port the system picks, open only while a
// sign-in waits. It serves every connection until a request for /callback
// with the sign-in's state arrives: a request for another path gets 404, one
// without a readable request line or a /callback with another state (or
// none) gets 400, and none of them ends the wait. A connection that has not
// finished its exchange within the idle limit is closed, and past 32 at once
// a new connection takes the place of the oldest, so idle local connections
// cannot shut out the browser. The callback's connection is kept until the
// sign-in knows its outcome and answers it.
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
inline constexpr std::chrono::milliseconds kCallbackIdleLimit{5000};
inline constexpr std::string_view kWrongStateText = "CSRF state mismatch — possible replay attack";

class CallbackListener {
 public:
  // Binds 127.0.0.1:0; the system's error text on failure.
  static Result<std::unique_ptr<CallbackListener>> open();
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  std::uint16_t port() const;

  // Serves connections until the callback with `state` arrives (its decoded
  // query parameters) or `limit` passes ("login timed out after 5 minutes").
  // The listening port is closed either way; only the callback's connection stays.
  Result<std::map<std::string, std::string>> wait(std::chrono::milliseconds limit, std::string_view state,
                                                   std::chrono::milliseconds idle_limit = kCallbackIdleLimit);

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
