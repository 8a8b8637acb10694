// What a TCP peer has really taken of a connection that a library opened: the
// socket found among the process's descriptors by its peer port, and the
// bytes the peer has acknowledged so far.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvex::platform::sys {

// The descriptors open in this process now, in ascending order.
std::vector<int> open_descriptors();

// The one TCP socket, not among `before`, whose peer listens on `port`;
// nothing when there is none or more than one.
std::optional<int> new_tcp_socket_to(const std::vector<int>& before, std::uint16_t port);

struct TcpProgress {
  std::uint64_t acked = 0;    // bytes the peer acknowledged
  std::uint64_t written = 0;  // bytes handed to the socket: acknowledged, in flight or waiting
};

// The socket's counters (Linux TCP_INFO and SIOCOUTQ); nothing when `fd` is
// not a TCP socket any more.
std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace orvex::platform::sys
