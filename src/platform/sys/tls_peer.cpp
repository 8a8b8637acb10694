/*
 * Makes a TLS handshake with a server and judges the certificate it shows. check_tls_peer sets up
 * the OpenSSL context, lets connect_to open a socket, runs the handshake and then reads the chain
 * result and the name match. One deadline, computed at the start, bounds the connection attempts
 * and sets the socket timeouts for the handshake. Failures before a verdict come back as error
 * text; a bad certificate is a verdict, not an error.
 */
#include "platform/sys/tls_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/os_error.hpp"
#include "platform/sys/child_process.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {
namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr release the C objects on every early return.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct AddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Never negative, because poll takes a negative timeout as waiting without end.
int left_ms(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reports the oldest queued error and empties the rest, so a later call on this thread cannot pick
// up a stale one.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool is_address(const std::string& host) {
  // Large enough for both families: an IPv4 address fills 4 of its 16 bytes.
  in6_addr any;
  return inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

// A connected socket to one of the host's addresses, tried in turn.
Result<UniqueFd> connect_to(const std::string& host, std::uint16_t port, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return fail(gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrFree> list(found);
  std::string why = "no address";
  // The addresses share one deadline: if the first uses up all the time, the next ones are polled
  // with a timeout of 0. The reason kept in why is that of the last one tried.
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      why = os_error_text(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = os_error_text(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, left_ms(until));
      while (ready < 0 && errno == EINTR);
      if (ready <= 0) {
        why = "no answer in time";
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = os_error_text(error);
        continue;
      }
    }
    // The handshake itself reads and writes blocking, each step bounded by the time left.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // A zero timeval would switch the timeout off, hence at least 1 ms. 2500 ms become 2 s and
    // 500000 us.
    const int ms = std::max(left_ms(until), 1);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  return fail(why);
}

}  // namespace

Result<TlsPeerVerdict> check_tls_peer(const std::string& host, std::uint16_t port, const std::string& trust_file,
                                      std::chrono::milliseconds limit) {
  ignore_broken_pipe_signal();  // a server that closes first must not end the studio
  const Clock::time_point until = Clock::now() + limit;
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl_text());
  const int loaded = trust_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                        : SSL_CTX_load_verify_locations(ctx.get(), trust_file.c_str(), nullptr);
  if (loaded != 1) return fail("the trusted certificates could not be read: " + openssl_text());
  // The handshake goes through whatever the certificate is; the verdict is read after it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  auto fd = connect_to(host, port, until);
  if (!fd) return std::move(fd).error();
  // Declared after fd, so it is freed first; SSL_set_fd leaves closing the descriptor to fd.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) return fail(openssl_text());
  const bool address = is_address(host);
  // Server name indication carries host names only, not literal addresses.
  if (!address) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // Saved at once, since the OpenSSL calls in openssl_text may change errno. EAGAIN here comes
    // from the socket timeouts set in connect_to.
    const int saved = errno;
    std::string why = openssl_text();
    if (saved == EAGAIN || saved == EWOULDBLOCK) why = "no answer in time";
    return fail("no TLS handshake with " + host + ": " + why);
  }
  std::unique_ptr<X509, CertFree> cert(SSL_get1_peer_certificate(ssl.get()));
  TlsPeerVerdict verdict = TlsPeerVerdict::trusted;
  // The verify result is also X509_V_OK when the server sent no certificate, so its presence is
  // checked separately. The chain is judged before the name: a certificate failing both is
  // reported as not_trusted.
  if (!cert || SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    verdict = TlsPeerVerdict::not_trusted;
  } else {
    // Addresses are matched against the certificate's IP entries, names against its host names.
    // Both calls return 1 for a match, 0 for none and a negative number on an error, so an error
    // also ends as other_name.
    const int matches = address ? X509_check_ip_asc(cert.get(), host.c_str(), 0)
                                : X509_check_host(cert.get(), host.data(), host.size(), 0, nullptr);
    if (matches != 1) verdict = TlsPeerVerdict::other_name;
  }
  // Sends the closing alert once and does not wait for the server's own.
  SSL_shutdown(ssl.get());
  return verdict;
}

}  // namespace orvex::platform::sys
