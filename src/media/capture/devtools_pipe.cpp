/*
 * Exchanges NUL-ended JSON messages with a browser over two descriptors, on the caller's own
 * thread. send writes one command and hands out its id; next cuts one message at a time out of
 * buffer_ and reads the pipe only when no complete message is there. call and next_event both read
 * through next, so an event that arrives while call waits is put in events_, and next_event
 * empties that queue before it reads on. Nothing here locks, so the buffer, the queue and the id
 * counter need one caller at a time.
 */
#include "media/capture/devtools_pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "platform/sys/fd_io.hpp"

namespace orvex {

using Clock = std::chrono::steady_clock;

DevToolsPipe::DevToolsPipe(platform::sys::UniqueFd to_browser, platform::sys::UniqueFd from_browser)
    : to_(std::move(to_browser)), from_(std::move(from_browser)) {}

Result<int> DevToolsPipe::send(const std::string& method, const nlohmann::json& params, const std::string& session) {
  const int id = next_id_++;
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = message.dump();
  // dump() escapes control characters inside strings, so this terminator is the only NUL byte the
  // message puts on the pipe.
  text.push_back('\0');
  if (auto written = platform::sys::write_all(to_.get(), text.data(), text.size()); !written)
    return fail("the browser does not take commands any more: " + written.message());
  return id;
}

Result<std::optional<nlohmann::json>> DevToolsPipe::next(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    // Buffered messages go out before the pipe is touched, so several that came in one read are
    // handed out one per call, even with a limit of 0 or after the browser has closed its end.
    if (auto end = buffer_.find('\0'); end != std::string::npos) {
      std::string text = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (message.is_discarded() || !message.is_object()) return fail("the browser sent a message that is not JSON");
      return std::optional<nlohmann::json>(std::move(message));
    }
    if (buffer_.size() > kMaxMessageBytes) return fail("the browser sent a message larger than 64 MiB");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd pfd{from_.get(), POLLIN, 0};
    // Once the time is up the wait is 0, not negative, which poll would take as no limit at all;
    // bytes already in the pipe are still picked up then.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll on the browser's pipe failed: " + os_error_text(errno));
    }
    if (ready == 0) return std::optional<nlohmann::json>();
    char chunk[65536];
    const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("reading the browser's pipe failed: " + os_error_text(errno));
    }
    if (n == 0) return fail("the browser closed its pipe");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<nlohmann::json> DevToolsPipe::call(const std::string& method, const nlohmann::json& params,
                                          const std::string& session, std::chrono::milliseconds limit,
                                          const std::atomic<bool>* stop) {
  auto id = send(method, params, session);
  if (!id) return std::move(id).error();
  const auto until = Clock::now() + limit;
  while (true) {
    if (stop && stop->load()) return fail(method + " was given up: the capture stops");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return fail(method + " got no answer within " + std::to_string(limit.count()) + " ms");
    // The last slice is cut to the time left: a limit of 120 ms waits about 50, 50 and 20 ms.
    auto message = next(std::min(left, std::chrono::milliseconds(50)));
    if (!message) return std::move(message).error();
    if (!*message) continue;
    nlohmann::json& m = **message;
    if (m.contains("method")) {
      events_.push_back(std::move(m));
      continue;
    }
    // An answer with another id belongs to a command sent without waiting or to a call that gave
    // up earlier. It is dropped, so a late answer is not taken for this command's.
    if (!m.contains("id") || m["id"] != *id) continue;
    if (m.contains("error")) {
      const auto& error = m["error"];
      return fail(method + " failed: " +
                  (error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>()
                                                                              : error.dump()));
    }
    return m.contains("result") ? m["result"] : nlohmann::json::object();
  }
}

Result<std::optional<nlohmann::json>> DevToolsPipe::next_event(std::chrono::milliseconds limit) {
  if (!events_.empty()) {
    nlohmann::json event = std::move(events_.front());
    events_.pop_front();
    return std::optional<nlohmann::json>(std::move(event));
  }
  const auto until = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto message = next(std::max(left, std::chrono::milliseconds(0)));
    if (!message || !*message) return message;
    if ((**message).contains("method")) return message;
    // The time left was measured before the read, so even a limit of 0 makes one try for a message
    // before giving up.
    if (left.count() <= 0) return std::optional<nlohmann::json>();
  }
}

std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this test and gives an empty string, which differs from the nullopt for bad
  // text.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' reaches
      // value() and is refused.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and 0 with one pad,
    // so the bytes 77 and 97 ("Ma") come out and the third is left off.
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                               std::uint32_t(v[3]);
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace orvex
