// The sign-in operations behind the page's commands: the authorisation-code
// flow with PKCE through the system browser and the loopback listener, the
// status read and the logout. Nothing here writes a log line, and no token
// ever reaches an error text or an answer.
#pragma once

#include <functional>
#include <string>

#include "auth/auth_json.hpp"
#include "auth/auth_state.hpp"
#include "base/result.hpp"

namespace orvex {

// Opens an address with the system's default handler; the error is the opener's own text.
using UrlOpener = std::function<Result<void>(const std::string& address)>;

// The provider's authorisation page for one flow.
std::string authorization_url(const ProviderEndpoints& provider, const std::string& redirect_uri,
                              const std::string& challenge, const std::string& state);

// The token request; "token exchange failed: <body>" for a status outside 200 to 299.
Result<TokenResponse> exchange_code(const HttpClient& client, const ProviderEndpoints& provider,
                                    const std::string& code, const std::string& redirect_uri,
                                    const std::string& verifier);

// The user information; only a 200 answer is read as the user.
Result<AuthUser> fetch_user_info(const HttpClient& client, const ProviderEndpoints& provider,
                                 const std::string& access_token);

// One whole sign-in. The browser is answered once the outcome is known: the
// success page, or a failure page naming the reason. A failure leaves the
// session and auth.json as they were; a success replaces the session and
// auth.json: the user and refresh token, or no file when the provider sent
// no refresh token (a failed write of the file does not fail the sign-in).
Result<AuthStatus> run_login_flow(AuthState& auth, const UrlOpener& open_url);

// Who is signed in, copied under the session's read lock.
AuthStatus current_auth_status(const AuthState& auth);

// Ends the provider's session when a refresh token is held (its outcome is
// ignored; the client's time limits bound it), then signs out locally and
// removes auth.json whatever the provider did.
void run_logout(AuthState& auth);

}  // namespace orvex
