// The sign-in state held in SharedState, and the records of a sign-in. The
// sign-in commands reach the session only through `session`: copy out under
// the read lock; write the user and both tokens together under the write
// lock; never hold the lock across a request.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/http_client.hpp"
#include "auth/provider.hpp"
#include "base/guarded.hpp"

namespace orvex {

// The signed-in user as the provider's user information describes it.
struct AuthUser {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  bool operator==(const AuthUser&) const = default;
};

// What auth.json holds: the user and the refresh token (plain in memory,
// protected on disk).
struct StoredAuth {
  AuthUser user;
  std::string refresh_token;
  bool operator==(const StoredAuth&) const = default;
};

// Who is signed in. The tokens are credentials: never logged, never sent to the page.
struct AuthSession {
  std::optional<AuthUser> user;
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;  // of the latest sign-in of this run; memory only
};

// The answer of auth_status and auth_login.
struct AuthStatus {
  std::optional<AuthUser> user;
  bool logged_in() const { return user.has_value(); }
};

struct AuthState {
  std::shared_ptr<Guarded<AuthSession>> session;
  // Every request of the sign-in (token, user information, logout) goes
  // through this client, with its connect and total time limits.
  HttpClient client;
  // The identity provider, read once at start-up; none with the reason when
  // the setting is missing or unusable.
  std::optional<ProviderEndpoints> provider;
  std::string provider_problem;
  // How long a sign-in waits for the browser to come back.
  std::chrono::milliseconds callback_limit{std::chrono::seconds(300)};

  // The start-up form: the given session, the default client settings and the
  // provider from the environment.
  static std::shared_ptr<AuthState> create(AuthSession session);
};

}  // namespace orvex
