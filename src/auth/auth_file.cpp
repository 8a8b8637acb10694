#include "auth/auth_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "auth/auth_json.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "platform/secrets/protect.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/private_files.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace fs = std::filesystem;
namespace {

// Writes and removals of the file within the process go one at a time.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path auth_file_path() { return studio_folder_path() / "auth.json"; }

namespace {

// The stored sign-in; none for a file that is missing or unusable, and the
// refusal of one that another user owns.
Result<std::optional<LoadedAuth>> read_stored_auth() {
  // Something else in its place (a pipe, a device, a huge file) must not hold
  // up the start, and a file another user put there is never taken.
  auto text = platform::sys::read_own_regular_file(auth_file_path(), kMaxAuthTextBytes);
  if (!text) {
    const bool theirs = text.kind() == ErrorKind::refused &&
                        text.message().find(platform::sys::kAnotherUsersFile) != std::string::npos;
    if (theirs) return std::move(text).error();
    return std::optional<LoadedAuth>();
  }
  auto stored = stored_auth_from_json_text(*text);
  if (!stored) return std::optional<LoadedAuth>();
  LoadedAuth loaded{std::move(*stored), false};
  if (secrets::is_protected(loaded.stored.refresh_token)) {
    auto plain = secrets::unprotect(loaded.stored.refresh_token);
    if (!plain) return std::optional<LoadedAuth>();
    loaded.stored.refresh_token = std::move(*plain);
  } else {
    loaded.was_plain = true;
  }
  return std::optional<LoadedAuth>(std::move(loaded));
}

}  // namespace

std::optional<LoadedAuth> load_stored_auth() {
  auto loaded = read_stored_auth();
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

Result<void> save_stored_auth(const StoredAuth& stored) {
  fs::path path = auth_file_path();
  if (path.has_parent_path())
    if (auto made = platform::sys::make_private_folders(path.parent_path()); !made) return made;
  auto sealed = secrets::protect(stored.refresh_token);
  if (!sealed) return std::move(sealed).error();
  StoredAuth on_disk{stored.user, std::move(*sealed)};
  std::lock_guard lock(file_mutex());
  return platform::sys::write_private_file(path, stored_auth_json(on_disk));
}

Result<void> remove_stored_auth() {
  std::lock_guard lock(file_mutex());
  if (::unlink(auth_file_path().c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return success();
}

AuthSession load_auth_at_startup() {
  auto read = read_stored_auth();
  if (!read) {
    const std::string path = auth_file_path().string();
    log::warn(log::kProgramLogTarget,
              "Not signed in: the sign-in file was not loaded ({}). Remove it (`rm {}`) and sign in again",
              read.message(), path);
    return {};
  }
  auto& loaded = *read;
  if (!loaded) return {};
  // An older file kept the token in the clear: from now on it is kept protected.
  if (loaded->was_plain) (void)save_stored_auth(loaded->stored);
  AuthSession session;
  session.user = loaded->stored.user;
  session.refresh_token = loaded->stored.refresh_token;
  return session;
}

}  // namespace orvex
