// TCP on the loopback address only, for the tests' stand-in ingests: a
// listener on 127.0.0.1 with a port the system chooses, and the one
// connection it accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::test {

using platform::sys::UniqueFd;

class TcpConnection {
 public:
  explicit TcpConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  // Switches Nagle's algorithm off.
  Result<void> set_nodelay();
  // Writes every byte; fails when the peer has gone (never raises SIGPIPE).
  Result<void> write_all(const std::uint8_t* data, std::size_t size);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A listening socket on 127.0.0.1 at a port the system chooses (its receive
// window set first when `receive_window` is not 0): the descriptor, or -1, and
// the port in `port`.
int listen_on_loopback(std::uint16_t& port, int backlog = 8, int receive_window = 0);

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:0.
  static Result<LoopbackListener> open();
  std::uint16_t port() const { return port_; }
  // Waits at most `limit` for one incoming connection; nothing when the time is up.
  Result<std::optional<TcpConnection>> accept_for(std::chrono::milliseconds limit);

 private:
  LoopbackListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace orvex::test
