// The protected text form: kProtectedMarker followed by standard base64 (no
// line breaks) of nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes).
// The marker is the associated data, so a text cut from one form and pasted
// into another does not open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/secrets/key_store.hpp"

namespace orvex::secrets {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

Result<std::string> seal(const Key& key, std::string_view plain);

// The decoded bytes of a protected text; fails when the text is not in the
// protected form at all (no marker, not canonical base64, too short).
Result<std::string> decode_sealed(std::string_view text);

// Opens decoded bytes with `key`; nullopt when the key does not fit or the
// bytes were changed (the tag does not match).
std::optional<std::string> open_sealed(const Key& key, std::string_view sealed);

}  // namespace orvex::secrets
