// Hides a secret (a stream key) in text that is about to be logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

inline constexpr std::string_view kSecretMask = "****";

// Every occurrence of `secret` in `text` replaced by kSecretMask; the text
// unchanged when the secret is empty.
std::string mask_secret(std::string_view text, std::string_view secret);

}  // namespace orvex
