// What a TCP peer has really taken of a connection that a library opened: the
// socket found by its peer port, the bytes the peer acknowledged, its receive
// window and the bytes it sent back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvex::platform::sys {

// The sockets open in this process now, by their identity (a socket's inode,
// which no later socket reuses, where a descriptor's number is reused as soon
// as it is closed), in ascending order.
std::vector<std::uint64_t> open_sockets();

// The one TCP socket, not among `before`, whose peer listens on `port`;
// nothing when there is none or more than one, a new one still connecting
// counted among them (then one of them may be another thread's).
std::optional<int> new_tcp_socket_to(const std::vector<std::uint64_t>& before, std::uint16_t port);

struct TcpProgress {
  std::uint64_t acked = 0;    // bytes the peer acknowledged
  std::uint64_t written = 0;  // bytes handed to the socket: acknowledged, in flight or waiting
  // The room the peer advertises past what it acknowledged (TCP_INFO's
  // tcpi_snd_wnd); nothing on a kernel that does not tell it.
  std::optional<std::uint32_t> peer_window;
  std::uint64_t received = 0;  // bytes the peer sent
};

// The socket's counters (Linux TCP_INFO and SIOCOUTQ); nothing when `fd` is
// not a TCP socket any more.
std::optional<TcpProgress> tcp_progress(int fd);

// Writes all of `bytes` to the socket, between two of the library's own
// writes (the caller is the only thread that writes to it); false when they
// did not all go out within `limit` or the socket failed, and then a part
// written is not left standing: the connection is shut down.
bool send_whole(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit);

}  // namespace orvex::platform::sys
