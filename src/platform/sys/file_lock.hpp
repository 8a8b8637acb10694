// An advisory lock that processes of one user share through a lock file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

// Holds an exclusive flock on a lock file until it goes. Every holder of the
// same path, in this process or another, waits for the one before it, but
// never longer than its patience.
class ExclusiveFileLock {
 public:
  // The longest any lock of the studio is waited for.
  static constexpr std::chrono::milliseconds kPatience{3000};

  // Opens `path` (created 0600 when missing; a link is never followed) and
  // takes its exclusive lock, trying again until `patience` has passed (0:
  // one try). None when another holder still has it then. Failure: the
  // system's text.
  static Result<std::optional<ExclusiveFileLock>> try_acquire(const std::filesystem::path& path,
                                                              std::chrono::milliseconds patience);

  // The same with kPatience; a lock still held after it is a failure,
  // "<path> is held by another process".
  static Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);

 private:
  explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it drops the lock
};

}  // namespace orvex::platform::sys
