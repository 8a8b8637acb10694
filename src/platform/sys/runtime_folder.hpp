// The user's private runtime folder, where the studio keeps its temporary
// folders, and those folders. Each is locked by the process that made it for
// as long as that process lives, so that a later start tells the folders of a
// process that has ended, however it ended, from those in use, and removes
// them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex::platform::sys {

// Where the studio's private folders are made: in `parent`, each named
// `name_prefix`, its own prefix and six random characters.
struct RuntimeFolder {
  std::filesystem::path parent;
  std::string name_prefix;
  bool operator==(const RuntimeFolder&) const = default;
};

// "$XDG_RUNTIME_DIR/orvex" (made 0700 when missing; a link, not a folder,
// another user's or open to others is refused with a text that says so) with
// no name prefix, when XDG_RUNTIME_DIR is an absolute path of plain
// characters (letters, digits, '/', '.', '_' and '-': paths inside it are
// written into command lines and filter graphs as they stand) and names a
// folder of this user's that no one else can enter. Else the temporary
// folder itself ($TMPDIR when it is such a plain absolute path, else /tmp)
// with the prefix "orvex-<uid>-": there no name is set up beforehand that
// another user could take first, each private folder is a fresh one that
// LockedFolder makes exclusively. A temporary folder that is not a folder, or
// where another user could remove or replace what this one makes (open to
// others without the sticky bit, or another user's other than root's), is
// refused with a text that says so.
Result<RuntimeFolder> private_runtime_folder();

// A folder "<prefix>XXXXXX" in `parent`, 0700, locked by this object: an
// exclusive lock on the folder itself, on a descriptor that no child
// inherits, so the lock ends with this process however it ends. The folder
// is locked before it takes its name, so no other process ever sees it
// unlocked. Removed with everything in it by remove() or when the object goes.
class LockedFolder {
 public:
  static Result<LockedFolder> make(const std::filesystem::path& parent, const std::string& prefix);
  LockedFolder(LockedFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  LockedFolder& operator=(LockedFolder&& other) noexcept;
  LockedFolder(const LockedFolder&) = delete;
  LockedFolder& operator=(const LockedFolder&) = delete;
  ~LockedFolder();

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder and all it holds, trying again for up to a second
  // while something (a child that is ending) still writes into it, then drops
  // the lock. The failure is the system's text; a folder left behind stays
  // locked until this object goes, and a later start removes it.
  Result<void> remove();

 private:
  LockedFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes every folder in `parent` whose name starts with `name_prefix` (or
// is the staging name of one), that is this user's and that no living
// process locks: the folders of processes that have ended. Links, files and
// the folders of other users are left alone. The folders
// removed, and those that could not be removed with the system's text.
struct AbandonedFolders {
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
};
AbandonedFolders remove_abandoned_folders(const std::filesystem::path& parent, const std::string& name_prefix = {});

}  // namespace orvex::platform::sys
