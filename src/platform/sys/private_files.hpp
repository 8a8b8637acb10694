// Files and folders only this user can read: the folders made 0700, and the
// one way a whole file of the studio's (the state file, the sign-in record,
// a diagnostics export) is written.
#pragma once

#include <filesystem>
#include <initializer_list>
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

// Refuses a folder that is not the user's own: one that another user owns,
// that a link another user owns leads to, or that others can write into
// (group or world writable without the sticky bit). A missing folder passes
// (it is made 0700 when needed), as does a file in its place (making the
// folder fails and says so). `what` names it in the message, which says
// what to do, for example "The state folder /x/orvex can be written by other
// users (mode 0777): run `chmod 700 /x/orvex` and start again." Only the
// folder's own entry is looked at; nothing in it is read.
Result<void> check_own_folder(const std::filesystem::path& dir, std::string_view what);

// Removes from `dir` the temporaries that write_private_file left when its
// process was killed: ".<name>.<pid>-<n>.tmp" for each of `names`, regular
// files of this user only. The caller makes sure no writer of its own names
// runs in the folder. Answers how many went.
std::size_t remove_left_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

}  // namespace orvex::platform::sys
