/*
 * Signs a user in through the browser with the OAuth authorization-code flow and PKCE, reports who
 * is signed in, and signs out. run_login_flow sends the browser to the address from
 * authorization_url, waits for the callback, trades its code for tokens with exchange_code and
 * reads the user with fetch_user_info. A sign-in changes the session and the stored file only
 * after all of these steps have succeeded. Login, status and logout share one AuthState, whose
 * session is read and written under its lock.
 */
#include "auth/sign_in.hpp"

#include "auth/auth_file.hpp"
#include "auth/callback_listener.hpp"
#include "auth/form_encoding.hpp"
#include "auth/pkce.hpp"
#include "base/utf8.hpp"

namespace orvex {
namespace {

std::string decoding_failure(const std::string& reason) { return "error decoding response body: " + reason; }

}  // namespace

// Only redirect_uri is percent-encoded. The challenge and the state are appended as they are, so
// callers must pass text that a query can carry unencoded.
std::string authorization_url(const ProviderEndpoints& provider, const std::string& redirect_uri,
                              const std::string& challenge, const std::string& state) {
  std::string url = provider.authorize;
  url += "?response_type=code&client_id=";
  url += kAuthClientId;
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&scope=openid+profile+email&state=" + state;
  url += "&code_challenge=" + challenge;
  url += "&code_challenge_method=S256";
  return url;
}

// redirect_uri must be the one sent in the authorization address, and verifier the one behind that
// address's challenge, because an OAuth provider checks both against the first request.
Result<TokenResponse> exchange_code(const HttpClient& client, const ProviderEndpoints& provider,
                                    const std::string& code, const std::string& redirect_uri,
                                    const std::string& verifier) {
  auto answer = client.post_form(provider.token, {{"grant_type", "authorization_code"},
                                                  {"client_id", std::string(kAuthClientId)},
                                                  {"code", code},
                                                  {"redirect_uri", redirect_uri},
                                                  {"code_verifier", verifier}});
  if (!answer) return std::move(answer).error();
  if (answer->status < 200 || answer->status > 299) return fail("token exchange failed: " + utf8::lossy(answer->body));
  auto tokens = token_response_from_json_text(answer->body);
  if (!tokens) return fail(decoding_failure(tokens.message()));
  return tokens;
}

Result<AuthUser> fetch_user_info(const HttpClient& client, const ProviderEndpoints& provider,
                                 const std::string& access_token) {
  auto answer = client.get_with_bearer(provider.userinfo, access_token);
  if (!answer) return std::move(answer).error();
  if (answer->status != 200)
    return fail("user information request failed with HTTP status " + std::to_string(answer->status));
  auto user = auth_user_from_json_text(answer->body);
  if (!user) return fail(decoding_failure(user.message()));
  return user;
}

Result<AuthStatus> run_login_flow(AuthState& auth, const UrlOpener& open_url) {
  if (!auth.provider) return fail(auth.provider_problem);
  const ProviderEndpoints& provider = *auth.provider;

  // The listener opens before the browser does, because its port is part of the redirect address
  // that both requests to the provider carry.
  auto listener = CallbackListener::open();
  if (!listener) return std::move(listener).error();
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string((*listener)->port()) + "/callback";

  auto pkce = make_pkce_values();
  if (!pkce) return std::move(pkce).error();

  if (auto opened = open_url(authorization_url(provider, redirect_uri, pkce->challenge, pkce->state)); !opened)
    return fail("could not open browser: " + opened.message());

  // Failures up to and including this wait return without an answer to the browser from here;
  // later ones go through `failed`, which sends the failure page first.
  auto params = (*listener)->wait(auth.callback_limit, pkce->state);
  if (!params) return std::move(params).error();

  // From here on the browser waits for the outcome.
  auto failed = [&](Error error) {
    (*listener)->answer(login_failure_response(error.message));
    return error;
  };
  // The listener took only the callback that carries this flow's state.
  auto code = params->find("code");
  if (code == params->end()) return failed(fail("no code in callback"));

  auto tokens = exchange_code(auth.client, provider, code->second, redirect_uri, pkce->verifier);
  if (!tokens) return failed(std::move(tokens).error());
  auto user = fetch_user_info(auth.client, provider, tokens->access_token);
  if (!user) return failed(std::move(user).error());

  // auth.json follows the new sign-in: its user and refresh token, or, when
  // the provider sent none, no stored sign-in at all, so that a restart never
  // shows an earlier user. A failed write leaves the sign-in in memory.
  if (tokens->refresh_token)
    (void)save_stored_auth(StoredAuth{*user, *tokens->refresh_token});
  else
    (void)remove_stored_auth();
  // One exclusive lock covers all three fields, so a reader never sees the new user beside the
  // previous tokens. An absent refresh token also overwrites an older one.
  auth.session->write([&](AuthSession& s) {
    s.user = *user;
    s.refresh_token = tokens->refresh_token;
    s.access_token = tokens->access_token;
  });
  (*listener)->answer(login_success_response());
  // The user is moved out only here, after the session and the stored sign-in have been given
  // theirs.
  return AuthStatus{std::move(*user)};
}

AuthStatus current_auth_status(const AuthState& auth) {
  return AuthStatus{auth.session->read([](const AuthSession& s) { return s.user; })};
}

void run_logout(AuthState& auth) {
  // The token is copied out so that the request below runs without the session lock and status
  // reads do not wait for the network.
  auto token = auth.session->read([](const AuthSession& s) { return s.refresh_token; });
  if (token && auth.provider)
    (void)auth.client.post_form(auth.provider->logout, {{"client_id", std::string(kAuthClientId)}, {"refresh_token", *token}});
  // The file is removed under the exclusive lock, so whoever next reads the signed-out session
  // finds the removal already attempted.
  auth.session->write([](AuthSession& s) {
    s.user.reset();
    s.refresh_token.reset();
    s.access_token.reset();
    (void)remove_stored_auth();
  });
}

}  // namespace orvex
