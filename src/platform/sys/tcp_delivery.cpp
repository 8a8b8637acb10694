/*
 * Finds a TCP socket that other code in this process opened, measures how far its peer has got,
 * and writes to it directly. The caller takes open_sockets before the connection is made and
 * passes that list to new_tcp_socket_to afterwards, which looks for a socket absent from it. The
 * descriptor found then serves tcp_progress and send_whole. Nothing here closes or owns that
 * descriptor.
 */
#include "platform/sys/tcp_delivery.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // the tcp_info with the byte counters
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace orvex::platform::sys {

namespace {

// Lists the descriptors as they are at this moment. The one opened to read the directory is left
// out, since it is closed before the list is used; "." and ".." fail the number test.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return fds;
}

std::optional<std::uint64_t> socket_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// A TCP socket's peer port: 0 for one not connected (yet); nothing for any
// other descriptor.
std::optional<std::uint16_t> tcp_peer_port(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return std::nullopt;
  sockaddr_storage peer{};
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return errno == ENOTCONN ? std::optional<std::uint16_t>(0) : std::nullopt;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return std::nullopt;
}

}  // namespace

std::vector<std::uint64_t> open_sockets() {
  std::vector<std::uint64_t> sockets;
  for (int fd : open_descriptors())
    if (auto id = socket_identity(fd)) sockets.push_back(*id);
  // new_tcp_socket_to searches this list by bisection, so the order is a requirement.
  std::sort(sockets.begin(), sockets.end());
  return sockets;
}

std::optional<int> new_tcp_socket_to(const std::vector<std::uint64_t>& before, std::uint16_t port) {
  std::optional<int> found;
  bool seen = false;
  for (int fd : open_descriptors()) {
    const auto id = socket_identity(fd);
    // Inodes are compared, not descriptor numbers: a number in use before may by now belong to a
    // new socket.
    if (!id || std::binary_search(before.begin(), before.end(), *id)) continue;
    // One still connecting may be the one asked for, or another one.
    const auto peer = tcp_peer_port(fd);
    if (!peer || (*peer != 0 && *peer != port)) continue;
    // A second candidate makes the choice ambiguous. A duplicated descriptor of the same socket
    // counts as a second one too.
    if (seen) return std::nullopt;
    seen = true;
    // A socket still connecting reports port 0: it sets seen but not found, so alone it yields
    // nothing and the caller can ask again later.
    if (*peer == port) found = fd;
  }
  return found;
}

std::optional<TcpProgress> tcp_progress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  int queued = 0;  // sent but not acknowledged, and not sent yet
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  TcpProgress out;
  out.acked = info.tcpi_bytes_acked;
  // With 1000 bytes acknowledged and 500 still queued, 1500 have been written.
  out.written = out.acked + static_cast<std::uint64_t>(queued);
  // The kernel sets len to the bytes it filled in; an older one stops before this field, which
  // then stays empty instead of reading as a window of 0.
  if (len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) out.peer_window = info.tcpi_snd_wnd;
  if (len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    out.received = info.tcpi_bytes_received;
  return out;
}

bool send_whole(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  // A part went out and the rest cannot follow: the stream on it is cut in
  // the middle of a message, so the connection is ended for all to see.
  const auto cut = [&] {
    // With nothing sent yet the stream is still whole, so the connection stays usable.
    if (done > 0) ::shutdown(fd, SHUT_RDWR);
    return false;
  };
  while (done < bytes.size()) {
    // MSG_DONTWAIT keeps a full send buffer from blocking past the limit, whatever mode the
    // descriptor is in; MSG_NOSIGNAL turns SIGPIPE into an error.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return cut();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return cut();
    pollfd p{fd, POLLOUT, 0};
    // A timeout is no failure here: the loop tries one more send, and only if that is refused does
    // the check of the time left end it.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return cut();
  }
  return true;
}

}  // namespace orvex::platform::sys
