/*
 * Runs the browser's return on an asio io_context that turns only inside wait, on the caller's
 * thread, so the handlers share Impl without a lock. Accepted connections go through serve to
 * on_head, which either answers and drains them or, for the awaited callback, sets its query and
 * socket aside and stops the loop. answer then writes to that kept socket. The calls go open,
 * port, wait, answer: port needs the acceptor that wait closes, and answer needs the socket that
 * wait leaves behind.
 */
#include "auth/callback_listener.hpp"

#include <asio/buffer.hpp>
#include <asio/buffers_iterator.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <optional>
#include <set>

#include "auth/form_encoding.hpp"

namespace orvex {
namespace {

using asio::ip::tcp;

// At most this many connections are served at once; a new one beyond them
// takes the place of the oldest, so a local process that piles them up
// cannot shut out the browser.
constexpr std::size_t kConnectionLimit = 32;

// No answer here carries a Content-Length, so the client learns where the body ends from the
// closing of the sending side.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNot found.";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nBad request.";

// The end of the headers: an empty line ("\n\n" or "\n\r\n").
struct EndOfHeaders {
  using Iterator = asio::buffers_iterator<asio::streambuf::const_buffers_type>;
  using result_type = std::pair<Iterator, bool>;
  // Two remembered characters are enough: in "\r\n\r\n" the match comes at the last '\n', where
  // prev1 is '\r' and prev2 is '\n'. The iterator of a match points just past it.
  result_type operator()(Iterator begin, Iterator end) const {
    char prev1 = 0, prev2 = 0;
    for (Iterator i = begin; i != end; ++i) {
      char c = *i;
      if (c == '\n' && (prev1 == '\n' || (prev1 == '\r' && prev2 == '\n'))) return {std::next(i), true};
      prev2 = prev1;
      prev1 = c;
    }
    return {end, false};
  }
};

// The request target of a request's first line, when it has one.
std::optional<std::string> request_target(std::string_view head) {
  // "GET /callback?code=a HTTP/1.1" gives "/callback?code=a". Method and version are not checked;
  // a head without a line end, or a first line of one word, gives nothing.
  auto lf = head.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < line.size() && is_space(line[i])) ++i;
  while (i < line.size() && !is_space(line[i])) ++i;  // the method
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  if (start == i) return std::nullopt;
  return std::string(line.substr(start, i - start));
}

// One pass over the input, so the ampersand that an escape adds is not escaped a second time.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Handlers hold a bare pointer to Impl and a shared_ptr to their connection: Impl must stay in
// place while the loop runs, and a connection taken out of the set lives until its last handler is
// gone.
struct CallbackListener::Impl {
  struct Connection {
    Connection(tcp::socket s, std::uint64_t n)
        : socket(std::move(s)), buffer(kCallbackRequestLimit), deadline(socket.get_executor()), serial(n) {}
    tcp::socket socket;
    asio::streambuf buffer;
    asio::steady_timer deadline;
    std::uint64_t serial;  // the order of acceptance
  };
  // Ordering by serial makes begin() the oldest connection, the one serve gives up at the limit.
  struct Older {
    bool operator()(const std::shared_ptr<Connection>& a, const std::shared_ptr<Connection>& b) const {
      return a->serial < b->serial;
    }
  };

  // Declared first so that it is destroyed last, after the acceptor and sockets that refer to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::set<std::shared_ptr<Connection>, Older> open_connections;
  std::uint64_t accepted = 0;
  std::string expected_state;
  std::chrono::milliseconds idle_limit{kCallbackIdleLimit};
  // Set only by the awaited callback; still empty after the loop, it tells wait that the time ran
  // out.
  std::optional<std::map<std::string, std::string>> params;
  // Taken out of its Connection so that close_all does not reach it.
  std::optional<tcp::socket> callback;

  void accept_next() {
    acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      // A closed acceptor ends the chain of accepts. is_open is asked as well because an accept
      // may have completed just before the close; any other error loses only that connection.
      if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!error) serve(std::move(socket));
      accept_next();
    });
  }

  void serve(tcp::socket socket) {
    // With 32 open, the next arrival first finishes the lowest serial, so the set does not grow
    // past the limit.
    if (open_connections.size() >= kConnectionLimit) finish(*open_connections.begin());
    auto conn = std::make_shared<Connection>(std::move(socket), ++accepted);
    open_connections.insert(conn);
    // A connection gets this long for its whole exchange: the request, and
    // after an answer the peer's close.
    conn->deadline.expires_after(idle_limit);
    conn->deadline.async_wait([this, conn](const asio::error_code& error) {
      // A timer that expired just before its cancel still reports no error, so the set is asked
      // whether the connection is still being served.
      if (!error && open_connections.count(conn)) finish(conn);
    });
    asio::async_read_until(conn->socket, conn->buffer, EndOfHeaders{},
                           [this, conn](const asio::error_code& error, std::size_t) { on_head(conn, error); });
  }

  void on_head(const std::shared_ptr<Connection>& conn, const asio::error_code& error) {
    // An abort means this side closed the socket, so nothing is left to do. Other errors go on: a
    // peer that stopped sending, or a head that filled all 8192 bytes, is still judged by the
    // first line it sent.
    if (error == asio::error::operation_aborted) return;
    auto data = conn->buffer.data();
    std::string head(asio::buffers_begin(data), asio::buffers_end(data));
    if (head.empty()) {  // closed without a word
      finish(conn);
      return;
    }
    auto target = request_target(head);
    if (!target) {
      reply_and_close(conn, kBadRequest);
      return;
    }
    std::string_view t = *target;
    auto q = t.find('?');
    // Without a '?' q is npos and substr takes the whole target. The path must match exactly:
    // "/callback/" gets the 404.
    if (t.substr(0, q) != "/callback") {
      reply_and_close(conn, kNotFound);
      return;
    }
    auto query = parse_query(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
    // Only the browser of this sign-in knows its state: any other callback is
    // turned away and the wait goes on.
    auto state = query.find("state");
    if (state == query.end() || state->second != expected_state) {
      reply_and_close(conn, login_failure_response(kWrongStateText));
      return;
    }
    params = std::move(query);
    // The idle limit must not close this connection while the sign-in works out its outcome, so
    // the timer stops and the socket is moved out before the erase. conn stays valid because the
    // running handler holds it.
    conn->deadline.cancel();
    callback = std::move(conn->socket);
    open_connections.erase(conn);
    asio::error_code ignored;
    acceptor.close(ignored);
    // Lets run_for return now instead of at the limit.
    io.stop();
  }

  // Answers, then reads what the peer still sends until it closes, so the
  // answer is not lost to a reset caused by unread bytes.
  void reply_and_close(const std::shared_ptr<Connection>& conn, std::string_view response) {
    // asio::buffer only points at the bytes, so the handler keeps the text alive until the write
    // is done.
    auto text = std::make_shared<std::string>(response);
    asio::async_write(conn->socket, asio::buffer(*text),
                      [this, conn, text](const asio::error_code& error, std::size_t) {
                        if (error) {
                          finish(conn);
                          return;
                        }
                        asio::error_code ignored;
                        conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        drain(conn);
                      });
  }

  void drain(const std::shared_ptr<Connection>& conn) {
    // prepare throws when the held bytes plus the requested 8192 exceed the buffer's maximum, also
    // 8192, so the request is dropped first. What is read afterwards is never committed, and each
    // round reuses the same space.
    conn->buffer.consume(conn->buffer.size());
    conn->socket.async_read_some(conn->buffer.prepare(kCallbackRequestLimit),
                                 [this, conn](const asio::error_code& error, std::size_t) {
                                   if (error == asio::error::operation_aborted) return;
                                   if (error)
                                     finish(conn);
                                   else
                                     drain(conn);
                                 });
  }

  // Takes the pointer by value: serve passes a reference to the set's own element, which the erase
  // below destroys. Cancelling the deadline also lets go of the timer handler's hold on the
  // connection.
  void finish(std::shared_ptr<Connection> conn) {
    conn->deadline.cancel();
    asio::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    open_connections.erase(conn);
  }

  // Closes each socket directly instead of through finish, which would erase from the set during
  // the loop over it. The destructor's call after wait finds the set empty.
  void close_all() {
    asio::error_code ignored;
    acceptor.close(ignored);
    for (auto& conn : open_connections) {
      conn->deadline.cancel();
      conn->socket.close(ignored);
    }
    open_connections.clear();
  }
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackListener::~CallbackListener() {
  impl_->close_all();
  if (impl_->callback) {
    asio::error_code ignored;
    impl_->callback->close(ignored);
  }
}

Result<std::unique_ptr<CallbackListener>> CallbackListener::open() {
  auto impl = std::make_unique<Impl>();
  asio::error_code error;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Asked once here so that a failure is reported by open, since port ignores errors.
  if (!error) (void)impl->acceptor.local_endpoint(error);
  if (error) return fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl)));
}

// Gives 0 once the acceptor is closed, so the port has to be read before wait.
std::uint16_t CallbackListener::port() const {
  asio::error_code ignored;
  return impl_->acceptor.local_endpoint(ignored).port();
}

// The state and idle limit are stored before the first accept because the handlers read them. A
// listener serves one wait: afterwards its acceptor is closed and the io_context stays stopped.
Result<std::map<std::string, std::string>> CallbackListener::wait(std::chrono::milliseconds limit,
                                                                  std::string_view state,
                                                                  std::chrono::milliseconds idle_limit) {
  impl_->expected_state = std::string(state);
  impl_->idle_limit = idle_limit;
  impl_->accept_next();
  impl_->io.run_for(limit);
  impl_->close_all();
  if (!impl_->params) return fail("login timed out after 5 minutes");
  return std::move(*impl_->params);
}

void CallbackListener::answer(std::string_view response) {
  // Empty after a timeout or an earlier answer, and then the call does nothing. The write below
  // blocks and does not need the loop.
  if (!impl_->callback) return;
  asio::error_code ignored;
  asio::write(*impl_->callback, asio::buffer(response.data(), response.size()), ignored);
  impl_->callback->shutdown(tcp::socket::shutdown_both, ignored);
  impl_->callback->close(ignored);
  impl_->callback.reset();
}

std::string login_success_response() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<!doctype html><html><head><title>Orvex</title></head><body><p style='font-family:system-ui;margin:40px;"
         "font-size:18px'>&#10003; Login successful &mdash; you can close this tab.</p><script>setTimeout(()=>"
         "window.close(),1500)</script></body></html>";
}

std::string login_failure_response(std::string_view reason) {
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<!doctype html><html><head><title>Orvex</title></head><body><p style='font-family:system-ui;margin:40px;"
         "font-size:18px'>Login failed: " +
         html_escape(reason) + "</p></body></html>";
}

}  // namespace orvex
