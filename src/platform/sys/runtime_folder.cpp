#include "platform/sys/runtime_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/plain_path.hpp"

namespace orvex::platform::sys {
namespace fs = std::filesystem;
namespace {

// A folder name that is being made: locked, not yet named as a folder of the studio.
constexpr std::string_view kStaging = ".new-";

std::optional<fs::path> plain_absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/' || !is_plain_path(value)) return std::nullopt;
  return fs::path(value);
}

// Why `folder` cannot hold the studio's private folders; none when it can:
// a folder, no link, this user's, entered by no one else.
std::optional<std::string> unfit_reason(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return os_error_text(errno);
  if (S_ISLNK(st.st_mode)) return std::string("it is a link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::geteuid()) return fmt::format("it belongs to user {}", st.st_uid);
  if ((st.st_mode & 077) != 0) return fmt::format("it is open to other users (mode {:o})", st.st_mode & 0777);
  return std::nullopt;
}

// Why the shared temporary folder cannot hold private folders made in it;
// none when it can: a folder (a link to one is fine) that only this user or
// root owns, where no other user can remove or rename what this one makes.
std::optional<std::string> unfit_shared_reason(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("it belongs to user {}", st.st_uid);
  if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fmt::format("other users can remove what is in it (mode {:o})", st.st_mode & 07777);
  return std::nullopt;
}

// `folder`, made 0700 when missing, when it is fit for private folders.
Result<fs::path> own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot make the private runtime folder {}: {}", folder.string(), os_error_text(errno)));
  if (auto why = unfit_reason(folder))
    return fail(fmt::format("the private runtime folder {} cannot be used: {}", folder.string(), *why));
  return folder;
}

// Tries the lock without waiting: true when this process now holds it.
bool try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

UniqueFd open_folder(const fs::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes `folder` with all it holds, trying again while it is being written into.
Result<void> remove_tree(const fs::path& folder) {
  std::error_code ec;
  for (int attempt = 0; attempt < 40; ++attempt) {
    fs::remove_all(folder, ec);
    if (!fs::exists(fs::symlink_status(folder, ec))) return success();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return fail(ec ? ec.message() : std::string("it keeps being written into"));
}

}  // namespace

Result<RuntimeFolder> private_runtime_folder() {
  if (auto runtime = plain_absolute_env("XDG_RUNTIME_DIR"); runtime && !unfit_reason(*runtime)) {
    auto own = own_folder(*runtime / "orvex");
    if (!own) return std::move(own).error();
    return RuntimeFolder{std::move(*own), {}};
  }
  const fs::path temporary = plain_absolute_env("TMPDIR").value_or("/tmp");
  if (auto why = unfit_shared_reason(temporary))
    return fail(fmt::format("the temporary folder {} cannot hold private folders: {}", temporary.string(), *why));
  return RuntimeFolder{temporary, fmt::format("orvex-{}-", ::geteuid())};
}

Result<LockedFolder> LockedFolder::make(const fs::path& parent, const std::string& prefix) {
  // A process that removes abandoned folders may take the staging folder in the moment
  // before it is locked: then it is made again.
  int error = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string staging = (parent / (std::string(kStaging) + prefix + "XXXXXX")).string();
    if (::mkdtemp(staging.data()) == nullptr) return fail("cannot make a private folder: " + os_error_text(errno));
    UniqueFd lock = open_folder(staging);
    if (!lock || !try_lock(lock.get())) {
      error = errno;
      continue;
    }
    const fs::path staged(staging);
    const fs::path named = parent / staged.filename().string().substr(kStaging.size());
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) {
      error = errno;
      std::error_code ec;
      fs::remove_all(staged, ec);
      continue;
    }
    return LockedFolder(named, std::move(lock));
  }
  return fail("cannot make a private folder: " + os_error_text(error));
}

LockedFolder& LockedFolder::operator=(LockedFolder&& other) noexcept {
  if (this != &other) {
    LockedFolder gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

LockedFolder::~LockedFolder() { (void)remove(); }

Result<void> LockedFolder::remove() {
  if (path_.empty()) return success();
  auto removed = remove_tree(path_);
  if (!removed) return removed;
  path_.clear();
  lock_.reset();
  return success();
}

AbandonedFolders remove_abandoned_folders(const fs::path& parent, const std::string& name_prefix) {
  AbandonedFolders out;
  std::error_code ec;
  const std::string staged_prefix = std::string(kStaging) + name_prefix;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    if (!name.starts_with(name_prefix) && !name.starts_with(staged_prefix)) continue;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    UniqueFd lock = open_folder(folder);
    // Gone meanwhile, or another user's (a folder of a name like ours is left
    // as it is), or locked: a living process holds it.
    if (!lock) continue;
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (!try_lock(lock.get())) continue;
    if (auto removed = remove_tree(folder); removed)
      out.removed.push_back(folder);
    else
      out.failed.emplace_back(folder, removed.message());
  }
  return out;
}

}  // namespace orvex::platform::sys
