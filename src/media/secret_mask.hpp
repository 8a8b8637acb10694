// Hides a secret (a stream key) in text that is about to be logged or shown.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

inline constexpr std::string_view kSecretMask = "****";
// The mask of a key in ffmpeg's output answered to the page (the dry run).
inline constexpr std::string_view kShownSecretMask = "***";

// Every occurrence of `secret` in `text`, left to right and without overlap,
// replaced by `mask`; the text unchanged when the secret is empty. The secret
// is the key as it stands in the publish address (publish_stream_key), which
// every other form of the key contains.
std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask = kSecretMask);

}  // namespace orvex
