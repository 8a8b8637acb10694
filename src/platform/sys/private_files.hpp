// Files and folders only this user can read: the folders made 0700, and the
// one way a whole file of the studio's (the state file, the sign-in record,
// a diagnostics export) is written.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace orvex::platform::sys {

// Creates `dir` and every missing folder above it with mode 0700 (whatever
// the umask). Folders that exist already are left as they are. The failure
// names the folder: "cannot create the folder <path>: <system's text>" (a
// file in the way: "Not a directory").
Result<void> make_private_folders(const std::filesystem::path& dir);

// Writes `text` as the whole of the file `path`: under a fresh temporary name
// beside it (created exclusively, mode 0600, never through a link), synced to
// stable storage, renamed over `path`, and the folder synced. Whatever lies
// at `path` (an older file, a planted link) is replaced, never written
// through, and a reader sees the old file or the new one whole. On failure
// `path` is as it was and the temporary is gone; the error is the system's text.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace orvex::platform::sys
