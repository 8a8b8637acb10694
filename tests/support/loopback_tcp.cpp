#include "support/loopback_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "platform/sys/fd_io.hpp"

namespace orvex::test {

using platform::sys::send_all;

int listen_on_loopback(std::uint16_t& port, int backlog, int receive_window) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before listen(): the accepted sockets take the window over.
  if (receive_window != 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_window, sizeof receive_window);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so bind() lets the system pick a port. getsockname() then writes the
  // chosen one back into addr; `port` is only set when all three calls succeed.
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, and open() builds its message from errno after this returns.
    const int saved = errno;  // for the caller's text
    ::close(fd);
    errno = saved;
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Result<void> TcpConnection::set_nodelay() {
  int on = 1;
  if (setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail(os_error_text(errno));
  return success();
}

Result<void> TcpConnection::write_all(const std::uint8_t* data, std::size_t size) {
  return send_all(fd_.get(), data, size);
}

Result<LoopbackListener> LoopbackListener::open() {
  std::uint16_t port = 0;
  UniqueFd fd(listen_on_loopback(port, 1));
  if (!fd) return fail(os_error_text(errno));
  return LoopbackListener(std::move(fd), port);
}

// An empty optional means no connection this time, not an error. It can come before the limit is
// over, when a signal interrupts the wait, so a caller that needs the full time has to call again.
Result<std::optional<TcpConnection>> LoopbackListener::accept_for(std::chrono::milliseconds limit) {
  pollfd p{fd_.get(), POLLIN, 0};
  // A limit of 0 only looks and returns at once; a negative one makes poll() wait without end.
  int rc = poll(&p, 1, static_cast<int>(limit.count()));
  if (rc < 0) {
    if (errno == EINTR) return std::optional<TcpConnection>();
    return fail(os_error_text(errno));
  }
  if (rc == 0) return std::optional<TcpConnection>();
  int conn = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    // The peer may have given up between the poll and the accept.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) return std::optional<TcpConnection>();
    return fail(os_error_text(errno));
  }
  return std::optional<TcpConnection>(TcpConnection(UniqueFd(conn)));
}

}  // namespace orvex::test
