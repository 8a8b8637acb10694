// The PKCE values (RFC 7636, method S256) and the state of a sign-in, drawn
// from OpenSSL's random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex {

// Base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// Base64url of the SHA-256 digest of the verifier's ASCII bytes.
std::string pkce_challenge(std::string_view verifier);

struct PkceValues {
  std::string verifier;   // 32 random bytes: 43 characters
  std::string challenge;  // 43 characters
  std::string state;      // 16 further random bytes: 22 characters
};

// Fails only when the random source does.
Result<PkceValues> make_pkce_values();

}  // namespace orvex
