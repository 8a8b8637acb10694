/*
 * Runs a small HTTP/1.1 server on its own thread and plays the provider's side of a sign-in. Each
 * connection carries one request: accept() starts the read, on_head() parses the head,
 * on_request() takes the body and respond() picks the answer, which is written before the sending
 * side is shut down. State passes from step to step: the auth endpoint stores a challenge and
 * redirect address under a new code, the token endpoint checks them and issues an access token,
 * and userinfo accepts that token. The test's thread and the server's thread share the script and
 * the records under one mutex.
 */
#include "support/oidc_provider.hpp"

#include <asio/buffers_iterator.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <set>
#include <thread>

#include "auth/form_encoding.hpp"
#include "base/ascii_case.hpp"
#include "auth/pkce.hpp"

namespace orvex::test {

using asio::ip::tcp;

struct TestOidcProvider::Impl {
  // Declared first so that it is destroyed last: the acceptor and the parked sockets below belong
  // to it and must be gone before it is.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  // Guards the script and the records below. respond() holds it for the whole request, so the
  // helpers it calls, answer() and json_error(), read the script without locking; locking again
  // there would deadlock.
  mutable std::mutex mutex;
  ProviderScript script;
  std::vector<ProviderRequest> requests;
  std::map<std::string, std::string> challenges;  // code -> challenge
  std::map<std::string, std::string> redirects;   // code -> redirect_uri
  std::set<std::string> access_tokens;
  std::vector<std::string> issued;
  int serial = 0;
  std::vector<std::shared_ptr<tcp::socket>> parked;  // connections that are never answered

  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::make_shared<tcp::socket>(std::move(s))) {}
    std::shared_ptr<tcp::socket> socket;
    asio::streambuf buffer;
    ProviderRequest request;
  };

  // Takes one connection and then arms itself again, so a parked connection does not keep later
  // ones waiting. An error ends the chain.
  void accept() {
    acceptor.async_accept([this](const asio::error_code& error, tcp::socket socket) {
      if (error) return;
      // The handlers hold this shared pointer, which keeps the socket and buffer alive until the
      // last pending operation is done.
      auto conn = std::make_shared<Connection>(std::move(socket));
      asio::async_read_until(*conn->socket, conn->buffer, "\r\n\r\n",
                             [this, conn](const asio::error_code& e, std::size_t n) { on_head(conn, e, n); });
      accept();
    });
  }

  void on_head(const std::shared_ptr<Connection>& conn, const asio::error_code& error, std::size_t n) {
    if (error) return;
    auto data = conn->buffer.data();
    std::string head(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
    // read_until may have read past the blank line. Only the head is removed, so what stays in the
    // buffer is the start of the body.
    conn->buffer.consume(n);
    ProviderRequest& r = conn->request;
    auto line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from
    // position 4: "/a?b=1". The path is then "/a" and the query "b=1".
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      auto colon = h.find(':');
      // The empty line that closes the head has no colon and is skipped here as well.
      if (colon == std::string::npos) continue;
      // Lower-case names let the lookups of "content-length" and "authorization" work however the
      // client spells them. A repeated header keeps its last value.
      std::string name = ascii_lower(std::string_view(h).substr(0, colon));
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    std::size_t have = conn->buffer.size();
    if (have >= length) {
      on_request(conn);
      return;
    }
    // Reads only what is still to come: with a length of 100 and 30 bytes already buffered, 70
    // more. Waiting for all 100 again would never finish.
    asio::async_read(*conn->socket, conn->buffer, asio::transfer_exactly(length - have),
                     [this, conn](const asio::error_code& e, std::size_t) {
                       if (!e) on_request(conn);
                     });
  }

  void on_request(const std::shared_ptr<Connection>& conn) {
    auto data = conn->buffer.data();
    conn->request.body.assign(asio::buffers_begin(data), asio::buffers_end(data));
    std::string response = respond(conn->request, conn->socket);
    if (response.empty()) return;  // parked
    auto text = std::make_shared<std::string>(std::move(response));
    // The handler holds both the connection and the text, since asio::buffer() only points at the
    // text. Shutting down the sending side marks the end of the answer, which the client relies on
    // when no Content-Length was sent.
    asio::async_write(*conn->socket, asio::buffer(*text), [conn, text](const asio::error_code&, std::size_t) {
      asio::error_code ignored;
      conn->socket->shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // `extra` holds whole header lines, each with its own closing line break, because the blank line
  // before the body follows directly.
  std::string answer(int status, const std::string& reason, const std::string& type, const std::string& body,
                     const std::string& extra = "") const {
    std::string length = script.unannounced_length ? "" : "\r\nContent-Length: " + std::to_string(body.size());
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type + length +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }
  std::string json_error(const std::string& error) const {
    return answer(400, "Bad Request", "application/json", R"({"error":")" + error + R"("})");
  }

  std::string respond(const ProviderRequest& r, const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mutex);
    // Recorded before any check, so a test also sees the requests that are refused or never
    // answered.
    requests.push_back(r);
    std::string prefix = kRealm;
    if (r.path.rfind(prefix, 0) != 0) return answer(404, "Not Found", "text/plain", "no such page");
    std::string endpoint = r.path.substr(prefix.size());
    if (endpoint == "auth" && r.method == "GET") {
      auto q = parse_query(r.query);
      if (q["client_id"] != "orvex" || q["response_type"] != "code" || q["code_challenge_method"] != "S256" ||
          q["scope"] != "openid profile email" || q["redirect_uri"].rfind("http://127.0.0.1:", 0) != 0)
        return answer(400, "Bad Request", "text/plain", "bad authorisation request");
      std::string location = q["redirect_uri"] + "?";
      // The changed state goes into the error redirect too, so wrong_state and error_redirect can
      // be combined.
      std::string state = script.wrong_state ? q["state"] + "x" : q["state"];
      if (script.error_redirect) {
        location += "error=access_denied&state=" + percent_encode(state);
      } else {
        // Codes and access tokens share one counter: in a fresh provider the first sign-in gets
        // "code-1" and then "AT-2-secret".
        std::string code = "code-" + std::to_string(++serial);
        // Storing the challenge of another verifier leaves the redirect looking normal; the
        // mismatch only shows at the token endpoint, as invalid_pkce.
        challenges[code] = script.tamper_challenge ? pkce_challenge("another verifier") : q["code_challenge"];
        redirects[code] = q["redirect_uri"];
        location += "code=" + percent_encode(code) + "&state=" + percent_encode(state);
      }
      return answer(302, "Found", "text/plain", "", "Location: " + location + "\r\n");
    }
    if (endpoint == "token" && r.method == "POST") {
      if (script.hang_token) {
        // Keeping the socket holds the connection open, so the client sees silence instead of a
        // close. The empty string tells on_request() to write nothing.
        parked.push_back(socket);
        return "";
      }
      if (script.token_error) return json_error("server_error");
      auto f = parse_query(r.body);
      std::string code = f["code"];
      // Only the code grant is known here, so a refresh request gets invalid_grant, as does a code
      // that was never issued or has been used.
      if (f["grant_type"] != "authorization_code" || f["client_id"] != "orvex" || !challenges.count(code))
        return json_error("invalid_grant");
      if (redirects[code] != f["redirect_uri"]) return json_error("invalid_redirect_uri");
      if (pkce_challenge(f["code_verifier"]) != challenges[code]) return json_error("invalid_pkce");
      // A code works once. It is removed only after all checks have passed, so a failed attempt
      // leaves it valid for another.
      challenges.erase(code);
      // The code is used up by now, but no token is recorded: issued_tokens() does not list
      // whatever the scripted body contains.
      if (!script.token_body.empty()) return answer(200, "OK", "application/json", script.token_body);
      std::string access = "AT-" + std::to_string(++serial) + "-secret";
      access_tokens.insert(access);
      issued.push_back(access);
      std::string body = R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":300)";
      if (!script.no_refresh_token) {
        issued.push_back(script.refresh_token);
        body += R"(,"refresh_token":")" + script.refresh_token + "\"";
      }
      return answer(200, "OK", "application/json", body + "}");
    }
    if (endpoint == "userinfo" && r.method == "GET") {
      auto auth = r.headers.find("authorization");
      bool known = auth != r.headers.end() && auth->second.rfind("Bearer ", 0) == 0 &&
                   access_tokens.count(auth->second.substr(7));
      if (!known || script.userinfo_unauthorized)
        return answer(401, "Unauthorized", "application/json", R"({"sub":"intruder","error":"invalid_token"})");
      return answer(200, "OK", "application/json", script.userinfo_body);
    }
    if (endpoint == "logout" && r.method == "POST") {
      if (script.hang_logout) {
        parked.push_back(socket);
        return "";
      }
      return answer(204, "No Content", "text/plain", "");
    }
    return answer(404, "Not Found", "text/plain", "no such page");
  }
};

TestOidcProvider::TestOidcProvider() : impl_(std::make_unique<Impl>()) {
  // The first accept has to be queued before the thread starts, because run() returns at once when
  // there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestOidcProvider::~TestOidcProvider() {
  // stop() makes run() return even with reads or accepts pending. The join must come before Impl
  // is destroyed, since the handlers use it through a plain pointer.
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestOidcProvider::base_url() const {
  // The acceptor was bound to port 0, so the real port has to be asked for.
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void TestOidcProvider::set_script(ProviderScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<ProviderRequest> TestOidcProvider::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<ProviderRequest> TestOidcProvider::requests_to(const std::string& endpoint) const {
  std::vector<ProviderRequest> out;
  // requests() returns a copy, so the lock is not held while filtering. The whole path must match,
  // realm prefix included.
  for (auto& r : requests())
    if (r.path == std::string(kRealm) + endpoint) out.push_back(r);
  return out;
}

std::vector<std::string> TestOidcProvider::issued_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->issued;
}

}  // namespace orvex::test
