// The JSON forms of the sign-in records. The readers take an object (each
// known member at most once, other members skipped) or an array of the
// members in order, with nothing but white space around the value; a failure
// is the reader's message, naming the member when one is missing or repeated.
// The texts come from outside (a file, a provider), so a reader refuses a
// text longer than kMaxAuthTextBytes and, while scanning, nesting deeper than
// kMaxAuthJsonDepth (the bound of a page's request), before it is built.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "base/result.hpp"

namespace orvex {

inline constexpr std::size_t kMaxAuthTextBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxAuthJsonDepth = 512;

// The token endpoint's answer: the access token and, when sent, the refresh token.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

Result<AuthUser> auth_user_from_json_text(std::string_view text);
Result<StoredAuth> stored_auth_from_json_text(std::string_view text);
Result<TokenResponse> token_response_from_json_text(std::string_view text);

// auth.json's text: pretty, two-space indent, nine lines, no final line end.
// `refresh_token` is written as given (the caller protects it first).
std::string stored_auth_json(const StoredAuth& stored);

// {"logged_in":...,"user":{...} or null}, compact.
std::string auth_status_json(const AuthStatus& status);

}  // namespace orvex
