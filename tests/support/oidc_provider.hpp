// An OpenID Connect provider on the loopback address for the sign-in tests:
// the authorisation endpoint redirects to the client's loopback callback, the
// token endpoint checks the code, the redirect address and PKCE (S256), the
// user-information endpoint checks the bearer token, the logout endpoint
// records what it was sent. Failures can be scripted before a flow starts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::test {

struct ProviderScript {
  bool error_redirect = false;         // the authorisation page sends the browser back with error=access_denied
  bool wrong_state = false;            // ... with a state that differs from the one it was given
  bool tamper_challenge = false;       // remembers another code challenge, so the verifier does not match
  bool token_error = false;            // the token endpoint answers 400 with a JSON error
  bool no_refresh_token = false;       // the token answer carries no refresh token
  bool userinfo_unauthorized = false;  // the user information answers 401
  bool hang_token = false;             // the token endpoint accepts and never answers
  bool hang_logout = false;            // the logout endpoint accepts and never answers
  bool unannounced_length = false;     // answers carry no Content-Length: their end is the connection's
  std::string token_body;              // when set, a good token request is answered 200 with this body
  std::string userinfo_body = R"({"sub":"user-1","email":"ada@example.org","name":"Ada","preferred_username":"ada"})";
  std::string refresh_token = "RT+/=refresh";
};

struct ProviderRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestOidcProvider {
 public:
  TestOidcProvider();
  ~TestOidcProvider();
  TestOidcProvider(const TestOidcProvider&) = delete;
  TestOidcProvider& operator=(const TestOidcProvider&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  void set_script(ProviderScript script);
  // Every request received so far, in order.
  std::vector<ProviderRequest> requests() const;
  std::vector<ProviderRequest> requests_to(const std::string& endpoint) const;  // "token", "logout", ...
  // The tokens the token endpoint has handed out.
  std::vector<std::string> issued_tokens() const;

  static constexpr const char* kRealm = "/realms/kestrelware/protocol/openid-connect/";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#ifdef ORVEX_TEST_BIN_DIR
// The browser stand-in (tests/auth/helpers/browser.cpp): follows redirects
// from the address it is given as a person's browser would and reports the
// final answer as "<status>\n<body>".
inline std::string test_browser_path() { return std::string(ORVEX_TEST_BIN_DIR) + "/test_helper_browser"; }
#endif

}  // namespace orvex::test
