#include "platform/sys/fd_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/os_error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {
namespace {

// `write_some(p, n)` writes part of the n bytes at p, as write(2) does.
template <class WriteSome>
Result<void> write_every_byte(const void* data, std::size_t size, WriteSome&& write_some) {
  auto* p = static_cast<const std::uint8_t*>(data);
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
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace orvex::platform::sys
