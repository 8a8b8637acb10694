// The sign-in state held in SharedState. The sign-in commands reach it only
// through `session` (copy out under the read lock; write user and both tokens
// together under the write lock; never hold the lock across a request).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace orvex {

struct AuthUser {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  bool operator==(const AuthUser&) const = default;
};

// Who is signed in. The tokens are credentials: never logged, never sent to the page.
struct AuthSession {
  std::optional<AuthUser> user;
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;
};

// Settings of the one HTTP client shared by the sign-in requests. Every
// request gets a connect and a total time limit, so an identity provider that
// never answers cannot hang its command for ever.
struct HttpClientSettings {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{30};
};

struct AuthState {
  std::shared_ptr<Guarded<AuthSession>> session;
  HttpClientSettings client;
};

}  // namespace orvex
