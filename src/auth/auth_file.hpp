// auth.json: the stored sign-in, read once at start-up, written after a
// sign-in that brought a refresh token, removed at logout. The refresh token
// is kept in the protected form ("orvex-protected:v1:..."); the file is
// private to the user (0600 in a 0700 folder) and replaced whole through a
// temporary name (platform/sys/private_files), so a write that breaks off
// leaves the earlier file.
#pragma once

#include <filesystem>
#include <optional>

#include "auth/auth_state.hpp"
#include "base/result.hpp"

namespace orvex {

// <studio folder>/auth.json (the folder of state.json). Creates nothing.
std::filesystem::path auth_file_path();

struct LoadedAuth {
  StoredAuth stored;      // the token in plain form
  bool was_plain = false;  // the file held the token unprotected (an older file)
};

// The stored sign-in, or none when the file is missing, unreadable, not
// UTF-8, not a StoredAuth, holds a protected token that cannot be turned
// back, or belongs to another user (nothing of it is read then). Logs nothing.
std::optional<LoadedAuth> load_stored_auth();

// Protects the refresh token and writes the whole file; the system's message on failure.
Result<void> save_stored_auth(const StoredAuth& stored);

// Removes auth.json; a missing file is no failure.
Result<void> remove_stored_auth();

// The start-up step: the first AuthSession from auth.json (user and refresh
// token, no access token), or signed out. A token found unprotected is
// written back protected at once; if that fails the file stays as it was.
// A file another user owns (or a link to one) is left as it is and warned
// about: "Not signed in: the sign-in file was not loaded (<path> belongs to
// another user (uid <n>)). Remove it (`rm <path>`) and sign in again".
AuthSession load_auth_at_startup();

}  // namespace orvex
