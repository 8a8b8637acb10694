/*
 * Ends TLS on a loopback port and passes the plain bytes to a server on another one, keeping a
 * copy of what clients sent. The TlsFront constructor loads the certificate, listens, and starts
 * one thread that polls the listener and both sockets of each relay. Client bytes go through
 * from_client into State and on to the server; from_upstream encrypts the answers. State is shared
 * between the object and its thread, with the received bytes under a mutex.
 */
#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <vector>

#include "platform/sys/child_process.hpp"
#include "support/loopback.hpp"

namespace orvex::test {

TestCertificates::TestCertificates() {
  if (!have_program("openssl")) return;
  const std::string d = dir_.path().string();
  auto key_and_request = [&](const std::string& name, const std::string& subject) {
    return run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", subject}) == 0;
  };
  // Needs the .csr that key_and_request wrote. That request names no hosts beyond its subject, so
  // the subjectAltName a client checks comes from the .ext file.
  auto sign = [&](const std::string& name, const std::string& names) {
    write_file(dir_.path() / (name + ".ext"),
               "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return run({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-days", "2", "-out", d + "/" + name + ".pem", "-extfile",
                d + "/" + name + ".ext"}) == 0;
  };
  // The chain stops at the first failure and leaves ok_ false. The CA is made first because both
  // sign calls read ca.pem and ca.key.
  ok_ = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Orvex Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) == 0 &&
        key_and_request("trusted", "/CN=127.0.0.1") && sign("trusted", "IP:127.0.0.1,DNS:localhost") &&
        key_and_request("other_name", "/CN=ingest.example.net") && sign("other_name", "DNS:ingest.example.net") &&
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             d + "/self_signed.key", "-out", d + "/self_signed.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1"}) == 0;
}

struct TlsFront::State {
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::string received;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  ~State() {
    if (ctx) SSL_CTX_free(ctx);
    if (listen_fd >= 0) ::close(listen_fd);
  }
};

namespace {

// Has no destructor: erasing one from the vector closes nothing, so close_relay must run once
// before that.
struct Relay {
  SSL* ssl;
  int client;
  int upstream;
};

void close_relay(Relay& r) {
  // Sends the closing alert while the socket is still open. SSL_free does not close a descriptor
  // given by SSL_set_fd, hence the separate close of the client.
  SSL_shutdown(r.ssl);
  SSL_free(r.ssl);
  ::close(r.client);
  ::close(r.upstream);
}

// What the client sent, decrypted, goes upstream; false when a side closed.
bool from_client(TlsFront::State& state, Relay& r) {
  char buffer[16384];
  // One poll wakeup may leave decrypted bytes inside OpenSSL, where poll cannot see them. The loop
  // drains them, or they would wait until the client sent more.
  do {
    const int n = SSL_read(r.ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    {
      // Recorded before it is forwarded, so once the server reacts to some bytes, received()
      // already holds them.
      std::lock_guard lock(state.mutex);
      state.received.append(buffer, static_cast<std::size_t>(n));
    }
    // send may take only a part: if 1000 of 1500 bytes go, the next turn sends the 500 from offset
    // 1000.
    for (int done = 0; done < n;) {
      const ssize_t w = ::send(r.upstream, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<int>(w);
    }
  } while (SSL_pending(r.ssl) > 0);
  return true;
}

bool from_upstream(Relay& r) {
  char buffer[16384];
  const ssize_t n = ::read(r.upstream, buffer, sizeof buffer);
  if (n <= 0) return false;
  // The socket blocks and partial writes are not turned on, so the result is either all n bytes or
  // a failure.
  return SSL_write(r.ssl, buffer, static_cast<int>(n)) == n;
}

}  // namespace

TlsFront::TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t target_port)
    : state_(std::make_shared<State>()) {
  platform::sys::ignore_broken_pipe_signal();  // a client that goes first must not end the test
  state_->ctx = SSL_CTX_new(TLS_server_method());
  if (!state_->ctx || SSL_CTX_use_certificate_chain_file(state_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr has port 0, so the kernel picks a free one and getsockname reads it back. On an early
  // return port_ stays 0, which makes running() false.
  if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 8) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([state = state_, target_port] {
    std::vector<Relay> relays;
    while (!state->stop.load()) {
      std::vector<pollfd> fds{{state->listen_fd, POLLIN, 0}};
      for (const Relay& r : relays) {
        fds.push_back({r.client, POLLIN, 0});
        fds.push_back({r.upstream, POLLIN, 0});
      }
      // The 50 ms limit is what lets the thread notice stop when no socket has anything to say.
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < relays.size();) {
        // fds[0] is the listener and relay i has the two entries after it: relay 0 has 1 and 2,
        // relay 1 has 3 and 4.
        const pollfd& c = fds[1 + 2 * i];
        const pollfd& u = fds[2 + 2 * i];
        bool open = true;
        if (c.revents & (POLLIN | POLLHUP | POLLERR)) open = from_client(*state, relays[i]);
        if (open && (u.revents & (POLLIN | POLLHUP | POLLERR))) open = from_upstream(relays[i]);
        if (!open) {
          close_relay(relays[i]);
          relays.erase(relays.begin() + static_cast<std::ptrdiff_t>(i));
          // Both entries go with the relay, so the indexes still match for those behind it; for i
          // = 1 this removes 3 and 4. i stays, as the next relay has moved into its place.
          fds.erase(fds.begin() + 1 + 2 * static_cast<std::ptrdiff_t>(i),
                    fds.begin() + 3 + 2 * static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      // Taken after the loop above: a relay added here has no entries in fds until the next pass.
      if (!(fds[0].revents & POLLIN)) continue;
      const int client = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The handshake is made here, before anything is relayed (a client
      // takes well under the bound below).
      timeval bound{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      SSL* ssl = SSL_new(state->ctx);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) != 1) {
        // OpenSSL's error queue belongs to the thread, which goes on to serve other connections
        // after a client refuses the certificate.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(client);
        continue;
      }
      // Connected only after the handshake, so a client that refuses the certificate causes no
      // connection to the server at all.
      platform::sys::UniqueFd upstream = connect_loopback(target_port);
      if (!upstream.valid()) {
        SSL_free(ssl);
        ::close(client);
        continue;
      }
      relays.push_back({ssl, client, upstream.release()});
    }
    for (Relay& r : relays) close_relay(r);
  });
}

TlsFront::~TlsFront() {
  // The thread sees stop within one poll limit when idle, then closes its open relays. It is not
  // joinable when the constructor returned early.
  state_->stop.store(true);
  if (thread_.joinable()) thread_.join();
}

std::string TlsFront::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

}  // namespace orvex::test
