// Per-user protected storage for credentials at rest (stream keys, the
// sign-in refresh token).
//
// On Linux: AES-256-GCM with a per-user random key. The key is held by the
// Secret Service when a session bus offers one, else in a key file of mode
// 0600 under $XDG_DATA_HOME/orvex (default ~/.local/share/orvex), outside the
// studio's state folder, so that a copied state folder does not carry its key.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvex::secrets {

// The protected text form starts with this marker; a plain credential written
// by an older file never does.
inline constexpr std::string_view kProtectedMarker = "orvex-protected:v1:";

bool is_protected(std::string_view text);

// Plain bytes -> protected text (marker + base64 of nonce, ciphertext and tag).
Result<std::string> protect(std::string_view plain);

// Protected text -> plain bytes; fails when the key is missing or another
// key made it, or the text was changed.
Result<std::string> unprotect(std::string_view text);

// Removes the temporaries that a killed creation of the user's key file left
// behind; called once at start-up.
void tidy_key_storage();

// Refuses the key file's folder when it is not the user's own (see
// platform/sys/private_files' check_own_folder; "The key folder <path> ...").
// A missing folder, or no known home, passes.
Result<void> check_key_storage_folder();

}  // namespace orvex::secrets
