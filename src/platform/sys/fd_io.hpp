// Whole writes to file descriptors, the sync that makes a new name in a
// folder durable, and the bounded read of a file that comes from outside.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace orvex::platform::sys {

// Writes every byte to `fd`, going on after short writes and interrupted
// calls; the first other failure as its os_error_text.
Result<void> write_all(int fd, const void* data, std::size_t size);

// The same for a connected socket: a peer that has gone is a failure, never
// a SIGPIPE.
Result<void> send_all(int fd, const void* data, std::size_t size);

// Syncs the folder `dir` (the current folder when empty), so that a file just
// created or renamed in it survives a crash. A folder that cannot be opened or
// synced is passed over: the file itself is in place all the same.
void sync_folder(const std::filesystem::path& dir);

// The whole of the regular file at `path`, at most `limit` bytes. The file is
// opened without blocking and judged on the opened descriptor, so a FIFO or a
// device in its place (or a link to one) never holds the caller up and is
// never read. Failures: the system's text (a folder is EISDIR's), or the
// refusals, of kind ErrorKind::refused, kNotRegularFile and "larger than
// <limit>" (in MiB when the limit is whole MiB, else in bytes).
inline constexpr const char* kNotRegularFile = "not a regular file";
inline constexpr const char* kLargerThan = "larger than ";
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// The same for a file that must be the user's own: one that another user owns
// is refused (ErrorKind::refused, "<path> belongs to another user (uid <n>)",
// kAnotherUsersFile in it) before a byte of it is read.
inline constexpr const char* kAnotherUsersFile = " belongs to another user ";
Result<std::string> read_own_regular_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace orvex::platform::sys
