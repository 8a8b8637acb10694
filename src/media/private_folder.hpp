// A folder only this user can enter (0700), made in the user's private
// runtime folder, locked by this process while it lives and removed with
// everything in it when the object goes; the folders that processes which
// have ended left there are removed at the next start.
#pragma once

#include <filesystem>
#include <string>

#include "base/plain_path.hpp"
#include "base/result.hpp"
#include "platform/sys/runtime_folder.hpp"

namespace orvex {

class PrivateFolder {
 public:
  // "<private runtime folder>/<name prefix><prefix>XXXXXX"
  // (platform/sys/runtime_folder), made exclusively: its path is plain, so that the paths inside can be written into an
  // ffmpeg filter graph as they are.
  static Result<PrivateFolder> make(const std::string& prefix);

  const std::filesystem::path& path() const { return folder_.path(); }
  // Removes it now (see LockedFolder::remove); the failure is the system's text.
  Result<void> remove() { return folder_.remove(); }

 private:
  explicit PrivateFolder(platform::sys::LockedFolder folder) : folder_(std::move(folder)) {}
  platform::sys::LockedFolder folder_;
};

// Whether a private folder can be made here: a probe made and removed; the
// failure says why not. Go Live, the recording and the preview refuse to
// start without one rather than start with image and page sources left out.
Result<void> check_private_folders();

// Removes the folders in the private runtime folder that no living process
// holds, logging each one; called once at start-up.
void remove_abandoned_private_folders();

}  // namespace orvex
