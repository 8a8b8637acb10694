/*
 * Writes whole buffers to files and sockets, syncs folders, and reads regular files up to a size
 * limit. Both writers share one loop and differ only in the system call they hand to it, and both
 * readers share one function that checks the opened descriptor before it reads.
 */
#include "platform/sys/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {
namespace {

// `write_some(p, n)` writes part of the n bytes at p, as write(2) does.
template <class WriteSome>
Result<void> write_every_byte(const void* data, std::size_t size, WriteSome&& write_some) {
  auto* p = static_cast<const std::uint8_t*>(data);
  // Of 10 bytes, a call that takes 4 leaves p four further on and 6 to go. A size of 0 succeeds
  // without a call. After a failure, the bytes of earlier rounds have already been written.
  while (size > 0) {
    ssize_t n = write_some(p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return success();
}

}  // namespace

Result<void> write_all(int fd, const void* data, std::size_t size) {
  return write_every_byte(data, size, [fd](const std::uint8_t* p, std::size_t n) { return ::write(fd, p, n); });
}

Result<void> send_all(int fd, const void* data, std::size_t size) {
  return write_every_byte(data, size,
                          [fd](const std::uint8_t* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

void sync_folder(const std::filesystem::path& dir) {
  // O_DIRECTORY makes the open fail for anything but a folder; reading rights are enough for
  // fsync.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

namespace {

Result<std::string> read_regular(const std::filesystem::path& path, std::size_t limit, bool own_only) {
  auto too_large = [limit] {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // A limit of 2097152 reads "2 MiB", one of 1500000 reads "1500000 bytes".
    return fail(kLargerThan + (limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes"),
                ErrorKind::refused);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // Opening a folder read-only succeeds, so it is turned away here with the text a read would have
  // given.
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile, ErrorKind::refused);
  if (own_only && st.st_uid != ::geteuid())
    return fail(fmt::format("{}{}(uid {})", path.string(), kAnotherUsersFile, st.st_uid), ErrorKind::refused);
  // Refuses before reading, and so also keeps the reserve below within the limit.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // Reads to the end of the file rather than to st_size, which is only the size at the time of
  // fstat.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return too_large();
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  return read_regular(path, limit, false);
}

Result<std::string> read_own_regular_file(const std::filesystem::path& path, std::size_t limit) {
  return read_regular(path, limit, true);
}

}  // namespace orvex::platform::sys
