/*
 * Walks a path from the top down and makes each missing folder owner-only, stopping at the first
 * failure.
 */
#include "platform/secrets/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace orvex::secrets {

Result<void> create_private_folders(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  // For "/a/b" the prefix grows as "/", "/a", "/a/b".
  for (const auto& part : dir) {
    prefix /= part;
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // stat() follows symbolic links, so a link to a folder passes too.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(fmt::format("cannot create the folder {}: {}", prefix.string(),
                            err == EEXIST ? std::string("a file of that name is in the way")
                                          : os_error_text(err)));
  }
  return success();
}

}  // namespace orvex::secrets
