/*
 * Passes TCP connections on to a loopback port and can stall, cut or refuse them. One thread does
 * all the work: each round it polls the listener and both sides of each pair, relays what is
 * there, closes pairs that ended or are due to be cut, then accepts a new one. The switches are
 * shared with that thread through pointers it holds copies of, so it needs no access to the object
 * itself.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "support/loopback.hpp"
#include "support/loopback_tcp.hpp"

namespace orvex::test {
namespace {

// Used both for the listening socket's window and for the relay buffer, so one relay call moves at
// most 4096 bytes.
constexpr int kWindow = 4096;

// Holds plain descriptors that do not close themselves, so whatever drops a pair has to close
// both.
struct Pair {
  int client;
  int upstream;
  int number;
  std::size_t from_client = 0;
  std::optional<std::chrono::steady_clock::time_point> cut_at;
};

// Moves what one side has to the other, adding it to `moved` and showing it
// to `tap`; false when a side closed.
bool relay(int from, int to, std::size_t& moved, const TcpProxy::Tap& tap, int number, bool from_client) {
  char buffer[kWindow];
  ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  // Counted and shown to the tap before sending, so bytes are included even when the other side
  // can no longer take them.
  moved += static_cast<std::size_t>(n);
  if (tap) tap(number, from_client, buffer, static_cast<std::size_t>(n));
  for (ssize_t done = 0; done < n;) {
    // A send may take only part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // here instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port, Tap tap) {
  // The accepted sockets take the small window over.
  std::uint16_t port = 0;
  listen_fd_ = listen_on_loopback(port, 8, kWindow);
  if (listen_fd_ < 0) return;
  port_ = port;
  thread_ = std::thread([fd = listen_fd_, target_port, paused = paused_, stop = stop_, cut_bytes = cut_bytes_,
                         cut_delay_ms = cut_delay_ms_, close_new = close_new_, taken = taken_, tap = std::move(tap)] {
    std::vector<Pair> pairs;
    while (!stop->load()) {
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      // Read once a round, so that the poll and the relaying agree. While paused, data stays in
      // the kernel's buffers until the senders are held up.
      const bool reading = !paused->load();
      for (const Pair& p : pairs) {
        fds.push_back({p.client, static_cast<short>(reading ? POLLIN : 0), 0});
        fds.push_back({p.upstream, static_cast<short>(reading ? POLLIN : 0), 0});
      }
      // The 50 ms limit bounds how long a stop, a change of pause or a due cut waits on an idle
      // connection.
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < pairs.size();) {
        const pollfd& c = fds[1 + 2 * i];
        const pollfd& u = fds[2 + 2 * i];
        bool open = true;
        // Takes the count of the bytes going back, which is not used: only what the client sent
        // counts towards a cut.
        std::size_t back = 0;
        Pair& pair = pairs[i];
        if (reading && (c.revents & (POLLIN | POLLHUP))) open = relay(pair.client, pair.upstream, pair.from_client, tap, pair.number, true);
        if (open && reading && (u.revents & (POLLIN | POLLHUP))) open = relay(pair.upstream, pair.client, back, tap, pair.number, false);
        if (c.revents & POLLERR || u.revents & POLLERR) open = false;
        const auto now = std::chrono::steady_clock::now();
        const std::size_t cut = cut_bytes->load();
        // 0 turns cutting off. With a cut at 1000 and a delay of 200, reads of 700 and 400 bytes
        // reach 1100 and set the deadline 200 ms ahead; relaying goes on until then. The deadline
        // is set once per pair.
        if (cut != 0 && !pair.cut_at && pair.from_client >= cut)
          pair.cut_at = now + std::chrono::milliseconds(cut_delay_ms->load());
        if (pair.cut_at && now >= *pair.cut_at) open = false;
        if (!open) {
          ::close(pairs[i].client);
          ::close(pairs[i].upstream);
          pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
          // Keeps the poll entries in step with the pairs, as pair `i` has entries 1+2i and 2+2i:
          // for pair 1, entries 3 and 4 go.
          fds.erase(fds.begin() + 1 + 2 * static_cast<std::ptrdiff_t>(i), fds.begin() + 3 + 2 * static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      // A new pair joins after the relaying: the poll above has no entries for it.
      if (fds[0].revents & POLLIN) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // Numbers follow the order of acceptance and are used up even by connections closed right
        // away.
        const int number = client >= 0 ? taken->fetch_add(1) : -1;
        if (client >= 0 && close_new->load()) {
          ::close(client);
        } else if (client >= 0) {
          platform::sys::UniqueFd upstream = connect_loopback(target_port);
          if (upstream.valid())
            pairs.push_back({client, upstream.release(), number, 0, std::nullopt});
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
  // The thread notices the flag at its next round. The listener is closed only after the join,
  // because the thread polls it until then.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace orvex::test
