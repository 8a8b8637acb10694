/*
 * Runs a small TCP server on one thread that accepts clients, optionally sends each a block of
 * garbage, and discards whatever they send. The thread works on copies of the descriptor and
 * shared counters, which the test reads through the atomics.
 */
#include "support/fake_ingest.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/loopback_tcp.hpp"

namespace orvex::test {

FakeIngest::FakeIngest(Manner manner) {
  std::uint16_t port = 0;
  listen_fd_ = listen_on_loopback(port);
  // Without a listener no thread starts and port_ stays 0, so running() is false.
  if (listen_fd_ < 0) return;
  port_ = port;
  thread_ = std::thread([fd = listen_fd_, manner, stop = stop_, taken = taken_, open = open_] {
    // Not an RTMP server's answer: no version byte 3, no handshake echo.
    std::string garbage;
    for (int i = 0; garbage.size() < 8192; ++i) garbage += "HTTP/1.1 400 Bad Request\r\nX-Garbage: " + std::to_string(i * 7919) + "\r\n";
    std::vector<int> clients;
    while (!stop->load()) {
      // Entry 0 is the listener and entry 1 + i belongs to clients[i].
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      // The 50 ms limit bounds how long a stop request goes unseen.
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      // Going backwards, an erase moves only clients already handled, so the remaining indexes
      // still match fds.
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (!(fds[1 + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        if (::read(clients[i], buffer, sizeof buffer) > 0) continue;  // what the client says is ignored
        ::close(clients[i]);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        open->fetch_sub(1);
      }
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      taken->fetch_add(1);
      open->fetch_add(1);
      if (manner == Manner::garbage) (void)::send(client, garbage.data(), garbage.size(), MSG_NOSIGNAL);
      clients.push_back(client);
    }
    for (int c : clients) ::close(c);
  });
}

FakeIngest::~FakeIngest() {
  // The thread is joined before the listener closes, because it polls that descriptor until it
  // sees the flag.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace orvex::test
