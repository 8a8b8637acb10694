// The browser's DevTools protocol over its pipe (the browser started with
// --remote-debugging-pipe reads commands on its descriptor 3 and writes
// answers and events on its descriptor 4): JSON messages, each ended by a
// NUL byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

class DevToolsPipe {
 public:
  // The largest message taken: a screencast picture of the largest page
  // size is far below it.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

  DevToolsPipe(platform::sys::UniqueFd to_browser, platform::sys::UniqueFd from_browser);

  // Sends a command (to the attached page when `session` is not empty);
  // its id, which the answer carries.
  Result<int> send(const std::string& method, const nlohmann::json& params, const std::string& session = {});
  // The next message, waiting at most `limit`; nothing when none came. Fails
  // when the browser closed its end, a message is too large or not JSON.
  Result<std::optional<nlohmann::json>> next(std::chrono::milliseconds limit);
  // Sends a command and waits at most `limit` for its answer's "result";
  // events read meanwhile are kept for next_event. An error answer fails
  // with its message; so does `stop` being set (looked at every 50 ms).
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& params, const std::string& session,
                              std::chrono::milliseconds limit, const std::atomic<bool>* stop = nullptr);
  // A kept event, else the next message (answers to commands nobody waits
  // for are passed over).
  Result<std::optional<nlohmann::json>> next_event(std::chrono::milliseconds limit);

 private:
  platform::sys::UniqueFd to_;
  platform::sys::UniqueFd from_;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  int next_id_ = 1;
};

// Standard base64 (with padding) into bytes; nothing for text that is not.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace orvex
