// Hides a secret (a stream key, a credential of the address) in text that is about to be logged or shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

inline constexpr std::string_view kSecretMask = "****";
// The mask of a key in ffmpeg's output answered to the page (the dry run).
inline constexpr std::string_view kShownSecretMask = "***";

// A line piece of a secret shorter than this is left as it stands: masking
// every occurrence of a byte or two would garble the rest of the line.
inline constexpr std::size_t kShortestMaskedPiece = 4;

// The forms in which `secret` can appear in ffmpeg's output, longest first:
// the secret itself; as ffmpeg prints it, control characters other than
// backspace, tab and the line breaks as "?"; and, when that form holds line
// breaks, each of its lines of at least kShortestMaskedPiece bytes.
std::vector<std::string> secret_forms(std::string_view secret);

// Every occurrence of each form of `secret` in `text`, left to right and
// without overlap, replaced by `mask`; the text unchanged when the secret is
// empty. The secret is the key as it stands in the publish address
// (publish_stream_key), which every other form of the key contains.
std::string mask_secret(std::string_view text, std::string_view secret, std::string_view mask = kSecretMask);

// mask_secret for each of `secrets`, the longest first (a secret that holds
// another is masked whole).
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets,
                         std::string_view mask = kSecretMask);

}  // namespace orvex
