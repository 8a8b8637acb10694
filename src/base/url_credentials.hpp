// The credentials an address carries besides a stream key: the password of
// its user-info ("rtmp://user:PASSWORD@host/…") and the values of query
// parameters whose names say they hold a secret ("?token=…", "&sig=…"). One
// rule for every place that keeps, shows or logs an address: the state file
// keeps an address that carries any protected, and every text shown masks them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// Query parameter names (compared in any ASCII case) whose values are secrets...
inline constexpr std::array<std::string_view, 6> kSecretQueryNames = {"key", "pass", "pwd", "sig", "psk", "hmac"};
// ...and words that make a name one when it contains them ("access_token",
// "X-Amz-Signature", "authKey") or ends with them ("streamkey", "api_key").
inline constexpr std::array<std::string_view, 7> kSecretQueryWords = {
    "token", "secret", "passw", "signature", "auth", "credential", "session"};
inline constexpr std::string_view kSecretQuerySuffix = "key";

// Whether the value of the query parameter `name` is a secret by the tables above.
bool is_secret_query_name(std::string_view name);

// Where one credential stands in an address: its offset and length.
struct UrlSpan {
  std::size_t at = 0;
  std::size_t size = 0;
};

// The non-empty credentials of `url` in the order they appear: the user-info
// password (what follows the first ":" of the part before the host's "@"),
// then each secret query value (the query ends at "#").
std::vector<UrlSpan> url_credential_spans(std::string_view url);
std::vector<std::string> url_credentials(std::string_view url);

// `url` with each credential replaced by `mask`.
std::string mask_url_credentials(std::string_view url, std::string_view mask);

}  // namespace orvex
