#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/loopback.hpp"
#include "support/loopback_tcp.hpp"

namespace orvex::test {
namespace {

constexpr int kWindow = 4096;

struct Pair {
  int client;
  int upstream;
};

// Moves what one side has to the other; false when a side closed.
bool relay(int from, int to) {
  char buffer[kWindow];
  ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) {
  // The accepted sockets take the small window over.
  std::uint16_t port = 0;
  listen_fd_ = listen_on_loopback(port, 8, kWindow);
  if (listen_fd_ < 0) return;
  port_ = port;
  thread_ = std::thread([fd = listen_fd_, target_port, paused = paused_, stop = stop_] {
    std::vector<Pair> pairs;
    while (!stop->load()) {
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      const bool reading = !paused->load();
      for (const Pair& p : pairs) {
        fds.push_back({p.client, static_cast<short>(reading ? POLLIN : 0), 0});
        fds.push_back({p.upstream, static_cast<short>(reading ? POLLIN : 0), 0});
      }
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < pairs.size();) {
        const pollfd& c = fds[1 + 2 * i];
        const pollfd& u = fds[2 + 2 * i];
        bool open = true;
        if (reading && (c.revents & (POLLIN | POLLHUP))) open = relay(pairs[i].client, pairs[i].upstream);
        if (open && reading && (u.revents & (POLLIN | POLLHUP))) open = relay(pairs[i].upstream, pairs[i].client);
        if (c.revents & POLLERR || u.revents & POLLERR) open = false;
        if (!open) {
          ::close(pairs[i].client);
          ::close(pairs[i].upstream);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          fds.erase(fds.begin() + 1 + 2 * static_cast<std::ptrdiff_t>(i), fds.begin() + 3 + 2 * static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      // A new pair joins after the relaying: the poll above has no entries for it.
      if (fds[0].revents & POLLIN) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          platform::sys::UniqueFd upstream = connect_loopback(target_port);
          if (upstream.valid())
            pairs.push_back({client, upstream.release()});
          else
            ::close(client);
        }
      }
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.upstream);
    }
  });
}

TcpProxy::~TcpProxy() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace orvex::test
