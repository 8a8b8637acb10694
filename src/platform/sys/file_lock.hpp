// An advisory lock that processes of one user share through a lock file.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

// Holds an exclusive flock on a lock file until it goes. Every holder of the
// same path, in this process or another, waits for the one before it.
class ExclusiveFileLock {
 public:
  // Opens `path` (created 0600 when missing; a link is never followed) and
  // waits for its exclusive lock. Failure: the system's text.
  static Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);

 private:
  explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace orvex::platform::sys
