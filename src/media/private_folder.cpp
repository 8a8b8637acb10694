/*
 * Makes, probes and sweeps private folders, all under the parent and name prefix that
 * private_runtime_folder() gives, so the sweep looks where make() puts them.
 */
#include "media/private_folder.hpp"

#include "base/log.hpp"
#include "media/media_log.hpp"

namespace orvex {

Result<PrivateFolder> PrivateFolder::make(const std::string& prefix) {
  auto parent = platform::sys::private_runtime_folder();
  if (!parent) return fail("cannot make a private folder: " + parent.message());
  auto folder = platform::sys::LockedFolder::make(parent->parent, parent->name_prefix + prefix);
  if (!folder) return std::move(folder).error();
  return PrivateFolder(std::move(*folder));
}

Result<void> check_private_folders() {
  auto probe = PrivateFolder::make("orvex-check-");
  if (!probe) return std::move(probe).error();
  // Removed explicitly, so that a failed removal fails the check too.
  return probe->remove();
}

void remove_abandoned_private_folders() {
  auto parent = platform::sys::private_runtime_folder();
  // A failure here is only logged; the caller gets no result to act on.
  if (!parent) {
    log::warn(kMediaLogTarget, "The private folders of ended runs are not looked for: {}", parent.message());
    return;
  }
  // Given the name prefix without make()'s own addition, so folders made with different prefixes
  // are covered.
  auto swept = platform::sys::remove_abandoned_folders(parent->parent, parent->name_prefix);
  for (const auto& folder : swept.removed)
    log::info(kMediaLogTarget, "Removed {}, left by a run that has ended", folder.string());
  for (const auto& [folder, why] : swept.failed)
    log::warn(kMediaLogTarget, "Could not remove {}, left by a run that has ended: {}", folder.string(), why);
}

}  // namespace orvex
