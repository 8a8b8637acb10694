/*
 * Takes an exclusive flock on a file, creating it if needed, and gives up after a set patience.
 * try_acquire reports a lock still held as an empty optional; acquire turns that into an error.
 */
#include "platform/sys/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/os_error.hpp"

namespace orvex::platform::sys {

Result<std::optional<ExclusiveFileLock>> ExclusiveFileLock::try_acquire(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + patience;
  // A link as the last part of the path is refused. Close-on-exec matters because flock belongs to
  // the open file: a program that inherited the descriptor would keep the lock alive.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(os_error_text(errno));
  // flock has no timed wait: the lock is tried every few milliseconds, more
  // often at first, so a lock held only for a moment costs little.
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<ExclusiveFileLock>(ExclusiveFileLock(std::move(fd)));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    const auto now = Clock::now();
    // Checked after a try, so zero patience still gets one attempt.
    if (now >= deadline) return std::optional<ExclusiveFileLock>();
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // The pauses run 1, 2, 4, 8, 16, then 25 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds{25});
  }
}

Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  auto held = try_acquire(path, kPatience);
  if (!held) return std::move(held).error();
  if (!*held) return fail(path.string() + " is held by another process");
  return std::move(**held);
}

}  // namespace orvex::platform::sys
