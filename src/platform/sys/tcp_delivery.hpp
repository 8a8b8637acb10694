// What a TCP peer has really taken of a connection that a library opened: the
// socket found among the process's descriptors by its peer port, the bytes
// the peer has acknowledged so far and the receive window it advertises.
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
  // The room the peer advertises past what it acknowledged (TCP_INFO's
  // tcpi_snd_wnd); nothing on a kernel that does not tell it.
  std::optional<std::uint32_t> peer_window;
};

// The socket's counters (Linux TCP_INFO and SIOCOUTQ); nothing when `fd` is
// not a TCP socket any more.
std::optional<TcpProgress> tcp_progress(int fd);

}  // namespace orvex::platform::sys
