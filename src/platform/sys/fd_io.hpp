// Whole writes to file descriptors and the sync that makes a new name in a
// folder durable.
#pragma once

#include <cstddef>
#include <filesystem>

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

}  // namespace orvex::platform::sys
