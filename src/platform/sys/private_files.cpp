#include "platform/sys/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {
namespace fs = std::filesystem;

Result<void> make_private_folders(const fs::path& dir) {
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // a strict umask must not leave us a folder we cannot write into
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(fmt::format("cannot create the folder {}: {}", prefix.string(),
                            os_error_text(err == EEXIST ? ENOTDIR : err)));
  }
  return success();
}

Result<void> write_private_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error_text(errno));
  const std::string name = path.filename().string();
  static std::atomic<std::uint64_t> serial{0};
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), ++serial);
    fd = UniqueFd(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!fd) return fail(os_error_text(EEXIST));
  auto give_up = [&](int err) {
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    return fail(os_error_text(err));
  };
  // A strict umask or none: the file is the user's alone either way.
  if (::fchmod(fd.get(), 0600) != 0) return give_up(errno);
  if (auto written = write_all(fd.get(), text.data(), text.size()); !written) {
    (void)::unlinkat(folder.get(), temp.c_str(), 0);
    return written;
  }
  if (::fsync(fd.get()) != 0) return give_up(errno);
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) return give_up(errno);
  // Makes the rename itself durable. A file system that cannot sync a folder
  // still has the new file in place, so this does not fail the write.
  (void)::fsync(folder.get());
  return success();
}

}  // namespace orvex::platform::sys
