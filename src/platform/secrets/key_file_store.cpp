// The key file, for sessions without a Secret Service (no desktop session
// bus: a plain X session, ssh, CI).
//
// Linux decisions:
// - Raw key bytes, exactly kKeySize of them: nothing to parse, and a file of
//   any other length is refused rather than guessed at.
// - The file must be a regular file of the user with no group or other
//   permission bits; a key that others could read is refused, not repaired,
//   because what it protected may already have been copied.
// - It lives under $XDG_DATA_HOME/orvex, apart from the state folder under
//   $XDG_CONFIG_HOME, so a copied or shared state folder does not carry its key.
// - Creation is exclusive and whole: the key is written and synced under a
//   unique temporary name (O_CREAT|O_EXCL) and then hard-linked to its final
//   name. link() fails with EEXIST when another process got there first, and
//   then that key is read and used; a reader never sees a half-written key.
// - A process killed between the temporary's creation and its removal leaves
//   the temporary behind; the next start removes it (its process is gone, or
//   it is far older than a creation takes), and so does the next creation.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "platform/secrets/key_store.hpp"
#include "platform/sys/private_files.hpp"
#include "platform/sys/fd_io.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::secrets {
namespace {

std::filesystem::path absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || value[0] != '/') return {};  // relative values are ignored, as XDG asks
  return value;
}

std::filesystem::path home_folder() {
  if (auto home = absolute_env_path("HOME"); !home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

// A creation takes milliseconds; a temporary this old belongs to no creation,
// whatever process now carries the pid in its name.
constexpr std::time_t kStaleTemporarySeconds = 600;

// The temporary's name for the key file `name`: ".<name>.<pid>.<16 hex digits>".
std::string temporary_name(const std::string& name, pid_t pid, std::string_view tag) {
  return fmt::format(".{}.{}.{}", name, pid, tag);
}

// The pid in a temporary's name, or 0 when `entry` is no temporary of `name`.
pid_t temporary_pid(std::string_view entry, std::string_view name) {
  std::string prefix = fmt::format(".{}.", name);
  if (entry.substr(0, prefix.size()) != prefix) return 0;
  entry.remove_prefix(prefix.size());
  std::size_t dot = entry.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view tag = entry.substr(dot + 1);
  if (tag.size() != 16 || tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(entry.data(), entry.data() + dot, pid);
  if (ec != std::errc() || end != entry.data() + dot || pid <= 0) return 0;
  return pid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class KeyFileStore final : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::optional<Key>> load() override {
    platform::sys::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return std::optional<Key>{};
      return fail(fmt::format("cannot read the key file {}: {}", path_.string(), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(fmt::format("cannot read the key file {}: {}", path_.string(), os_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("the key file {} is not a regular file", path_.string()));
    if (st.st_uid != geteuid())
      return fail(fmt::format("the key file {} belongs to another user", path_.string()));
    if ((st.st_mode & 077) != 0)
      return fail(fmt::format("the key file {} is open to other users (mode {:04o}); it must be 0600",
                              path_.string(), st.st_mode & 07777));
    Key key;
    unsigned char extra = 0;
    std::size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(fmt::format("cannot read the key file {}: {}", path_.string(), os_error_text(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ssize_t more = 0;
    do more = ::read(fd.get(), &extra, 1);
    while (more < 0 && errno == EINTR);
    if (got != key.size() || more != 0)
      return fail(fmt::format("the key file {} has the wrong length", path_.string()));
    return std::optional<Key>(key);
  }

  Result<Key> create() override {
    remove_stale_key_temporaries(path_);
    // A few rounds cover a key file that another process removes between our
    // failed link and our read; beyond that something is badly wrong.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto existing = load();
      if (!existing) return std::move(existing).error();
      if (*existing) return **existing;

      auto made = write_new();
      if (!made) return std::move(made).error();
      if (*made) return **made;
    }
    return fail(fmt::format("cannot create the key file {}: it keeps changing", path_.string()));
  }

 private:
  // The new key, or nullopt when another process created the file first.
  Result<std::optional<Key>> write_new() {
    std::filesystem::path dir = path_.parent_path();
    if (auto made = platform::sys::make_private_folders(dir); !made)
      return fail(fmt::format("cannot create the key file {}: {}", path_.string(), made.message()));
    auto key = Key::random();
    if (!key) return std::move(key).error();

    unsigned char tag[8];
    if (RAND_bytes(tag, sizeof tag) != 1) return fail("protected storage: the system random generator failed");
    std::string suffix;
    for (unsigned char b : tag) suffix += fmt::format("{:02x}", b);
    std::filesystem::path temp = dir / temporary_name(path_.filename().string(), ::getpid(), suffix);

    auto error_text = [&](const std::string& why) {
      return fail(fmt::format("cannot create the key file {}: {}", path_.string(), why));
    };
    platform::sys::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return error_text(os_error_text(errno));
    // The umask can only take bits away; set the mode outright all the same.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::string why = ok ? "" : os_error_text(errno);
    if (ok) {
      if (auto w = platform::sys::write_all(fd.get(), key->data(), key->size()); !w) {
        ok = false;
        why = w.message();
      }
    }
    if (ok && ::fsync(fd.get()) != 0) {
      ok = false;
      why = os_error_text(errno);
    }
    if (::close(fd.release()) != 0 && ok) {
      ok = false;
      why = os_error_text(errno);
    }
    if (!ok) {
      ::unlink(temp.c_str());
      return error_text(why);
    }

    int linked = ::link(temp.c_str(), path_.c_str());
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      // EEXIST: another process got there first. ENOENT: our temporary was
      // taken for a killed creation's; either way the next round looks again.
      if (link_errno == EEXIST || link_errno == ENOENT) return std::optional<Key>{};
      return error_text(os_error_text(link_errno));
    }
    platform::sys::sync_folder(dir);
    return std::optional<Key>(*key);
  }

  std::filesystem::path path_;
};

}  // namespace

std::size_t remove_stale_key_temporaries(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  const std::string name = path.filename().string();
  if (name.empty()) return 0;
  DIR* folder = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!folder) return 0;
  std::vector<std::string> stale;
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    pid_t pid = temporary_pid(entry->d_name, name);
    if (pid == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    const bool old = now - st.st_mtime > kStaleTemporarySeconds;
    if ((pid != ::getpid() && process_gone(pid)) || old) stale.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& entry : stale)
    if (::unlinkat(::dirfd(folder), entry.c_str(), 0) == 0) ++removed;
  ::closedir(folder);
  return removed;
}

std::filesystem::path default_key_file_path() {
  std::filesystem::path data = absolute_env_path("XDG_DATA_HOME");
  if (data.empty()) {
    std::filesystem::path home = home_folder();
    if (home.empty()) return {};
    data = home / ".local" / "share";
  }
  return data / "orvex" / "secret.key";
}

std::unique_ptr<KeyStore> make_key_file_store(std::filesystem::path path) {
  return std::make_unique<KeyFileStore>(std::move(path));
}

}  // namespace orvex::secrets
