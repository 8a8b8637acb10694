#include "media/private_folder.hpp"

#include "base/log.hpp"
#include "media/media_log.hpp"

namespace orvex {

Result<PrivateFolder> PrivateFolder::make(const std::string& prefix) {
  auto parent = platform::sys::private_runtime_folder();
  if (!parent) return fail("cannot make a private folder: " + parent.message());
  auto folder = platform::sys::LockedFolder::make(*parent, prefix);
  if (!folder) return std::move(folder).error();
  return PrivateFolder(std::move(*folder));
}

void remove_abandoned_private_folders() {
  auto parent = platform::sys::private_runtime_folder();
  if (!parent) {
    log::warn(kMediaLogTarget, "The private folders of ended runs are not looked for: {}", parent.message());
    return;
  }
  auto swept = platform::sys::remove_abandoned_folders(*parent);
  for (const auto& folder : swept.removed)
    log::info(kMediaLogTarget, "Removed {}, left by a run that has ended", folder.string());
  for (const auto& [folder, why] : swept.failed)
    log::warn(kMediaLogTarget, "Could not remove {}, left by a run that has ended: {}", folder.string(), why);
}

}  // namespace orvex
