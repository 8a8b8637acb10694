/*
 * Lends the window's hotkey registrar and file picker to callers between attach and detach. Each
 * call copies the service under the lock and uses it after the release, so an open dialog does not
 * block a detach, and a detach does not destroy a service in use.
 */
#include "app/shell/shell_services.hpp"

#include "app/shell/hotkeys.hpp"

namespace orvex::app {

void ShellServices::attach(std::shared_ptr<HotkeyRegistrar> hotkeys, OpenFilePicker picker) {
  std::lock_guard lock(mutex_);
  hotkeys_ = std::move(hotkeys);
  picker_ = std::move(picker);
}

void ShellServices::detach() {
  std::lock_guard lock(mutex_);
  hotkeys_.reset();
  picker_ = nullptr;
}

std::vector<HotkeyFailure> ShellServices::register_hotkeys(const std::vector<HotkeyBinding>& bindings) {
  std::shared_ptr<HotkeyRegistrar> hotkeys;
  {
    std::lock_guard lock(mutex_);
    hotkeys = hotkeys_;
  }
  if (hotkeys) return hotkeys->apply(bindings);
  return {};
}

Result<std::optional<std::string>> ShellServices::pick_open_file(
    const std::string& title, const std::vector<platform::webview::FileFilter>& filters) {
  OpenFilePicker picker;
  {
    std::lock_guard lock(mutex_);
    picker = picker_;
  }
  // Calling an empty std::function would throw.
  if (!picker) return fail(kNoDialogWindow);
  return picker(title, filters);
}

}  // namespace orvex::app
