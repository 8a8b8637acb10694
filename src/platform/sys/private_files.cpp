/*
 * Creates private folders, replaces whole files through a temporary and a rename, checks who
 * controls a folder, and clears out leftover temporaries. write_private_file and is_temporary_of
 * share one naming pattern: a change to the temporary's name in the first must be matched in the
 * second, or remove_left_temporaries no longer finds the files. Failures travel back as Result
 * texts, except in the cleanup, which just skips what it cannot handle.
 */
#include "platform/sys/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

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
    // For "/a/b" the parts are "/", "a" and "b"; the root itself is never made.
    if (prefix == prefix.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // a strict umask must not leave us a folder we cannot write into
      continue;
    }
    // Saved at once, because the stat below may overwrite errno before the message is built.
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder. EEXIST with anything
    // else in the way is reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(fmt::format("cannot create the folder {}: {}", prefix.string(),
                            os_error_text(err == EEXIST ? ENOTDIR : err)));
  }
  return success();
}

Result<void> write_private_file(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  // The temporary, the rename and the last sync all go through this descriptor, so they stay in
  // the same folder even if its path is renamed meanwhile.
  UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error_text(errno));
  const std::string name = path.filename().string();
  // Shared by all threads, so two writers of the same file in one process get different temporary
  // names; the pid separates processes.
  static std::atomic<std::uint64_t> serial{0};
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), ++serial);
    fd = UniqueFd(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken is worth another attempt with the next serial; other errors would
    // just repeat.
    if (!fd && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!fd) return fail(os_error_text(EEXIST));
  // Takes the error as a value because its unlinkat may change errno. It is for use only once the
  // temporary exists.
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
  // Has to come before the rename: otherwise a crash could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  // close can still report a write error, so its result counts. release() gives up ownership
  // first, which keeps UniqueFd from closing the same number again.
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) return give_up(errno);
  // Makes the rename itself durable. A file system that cannot sync a folder
  // still has the new file in place, so this does not fail the write.
  (void)::fsync(folder.get());
  return success();
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".<name>.<digits>-<digits>.tmp", as write_private_file names its temporaries.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  const std::string head = fmt::format(".{}.", name);
  constexpr std::string_view tail = ".tmp";
  // `<=` demands at least one character between head and tail, which also keeps the subtraction
  // below from wrapping around.
  if (entry.size() <= head.size() + tail.size() || !entry.starts_with(head) || !entry.ends_with(tail)) return false;
  std::string_view middle = entry.substr(head.size(), entry.size() - head.size() - tail.size());
  const auto dash = middle.find('-');
  // For the name "state.json", ".state.json.412-7.tmp" leaves "412-7", which splits into "412" and
  // "7". A second dash would land in the right half and fail all_digits.
  return dash != std::string_view::npos && all_digits(middle.substr(0, dash)) && all_digits(middle.substr(dash + 1));
}

}  // namespace

Result<void> check_own_folder(const fs::path& dir, std::string_view what) {
  const std::string shown = dir.string();
  const std::string name = fmt::format("The {}", what);
  const uid_t me = ::geteuid();
  struct stat entry {};
  // lstat looks at the entry itself, so the owner of a link is judged apart from the owner of the
  // folder it leads to.
  if (::lstat(dir.c_str(), &entry) != 0) {
    if (errno == ENOENT) return success();
    return fail(fmt::format("{} {} cannot be checked: {}", name, shown, os_error_text(errno)));
  }
  if (S_ISLNK(entry.st_mode) && entry.st_uid != me)
    return fail(fmt::format("{} {} is a link that belongs to another user (uid {}); ORVEX keeps its files only in "
                            "a folder of your own: remove the link, make the folder yourself (mkdir -m 700 {}) "
                            "and start again.",
                            name, shown, entry.st_uid, shown));
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!folder) {
    // A dangling link (the folder is made when needed) or no folder at all (a
    // file in its place, which the making of the folder reports).
    if (errno == ENOENT || errno == ENOTDIR) return success();
    return fail(fmt::format("{} {} cannot be opened: {}", name, shown, os_error_text(errno)));
  }
  struct stat st {};
  // Asks the opened descriptor rather than the path, so owner and mode describe the one folder
  // that was reached, through a link or not.
  if (::fstat(folder.get(), &st) != 0)
    return fail(fmt::format("{} {} cannot be checked: {}", name, shown, os_error_text(errno)));
  const std::string place = S_ISLNK(entry.st_mode) ? fmt::format("{} (a link to a folder)", shown) : shown;
  if (st.st_uid != me)
    return fail(fmt::format("{} {} belongs to another user (uid {}); ORVEX keeps its files only in a folder of "
                            "your own: move it aside and start again, or make it yours "
                            "(chown {} {} and chmod 700 {}).",
                            name, place, st.st_uid, me, shown, shown));
  // Mode 0777 is refused, while 01777 passes, because the sticky bit stops others from removing or
  // renaming files they do not own.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(fmt::format("{} {} can be written by other users (mode {:04o}): run `chmod 700 {}` and start again.",
                            name, place, st.st_mode & 07777, shown));
  return success();
}

std::size_t remove_left_temporaries(const fs::path& dir, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const std::string file = entry.filename().string();
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return is_temporary_of(file, n); })) continue;
    struct stat st {};
    // lstat keeps a link from passing as the regular file it points to.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace orvex::platform::sys
