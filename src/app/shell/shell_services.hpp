// What command bodies reach of the desktop shell, the application handle's
// side that is not events: registering the global hotkeys again and the
// open-file dialog. The studio's set-up hook attaches the window's services;
// without a window (tools/orvex-cmd) registration does nothing and the dialog
// answers an error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/preview_image.hpp"
#include "base/result.hpp"
#include "platform/webview/dialogs.hpp"
#include "state/model.hpp"

namespace orvex::app {

class HotkeyRegistrar;
struct HotkeyFailure;

// Shows the native open-file dialog (any thread but the window's) and waits
// for the user: the chosen path, or nothing when cancelled.
using OpenFilePicker =
    std::function<std::optional<std::string>(const std::string& title, const std::vector<platform::webview::FileFilter>&)>;

inline constexpr const char* kNoDialogWindow = "no window to show the file dialog on";

class ShellServices {
 public:
  void attach(std::shared_ptr<HotkeyRegistrar> hotkeys, OpenFilePicker picker);
  void detach();

  // register_hotkeys with the window's shortcut service; nothing without one.
  // The bindings that could not be registered (none without a service).
  std::vector<HotkeyFailure> register_hotkeys(const std::vector<HotkeyBinding>& bindings);
  // Where the preview forwarders reach window "main"; the set-up hook points
  // it at the window ("no window" until then, and in the headless runner).
  const std::shared_ptr<MainPageRelay>& main_page() const { return main_page_; }
  // Forwards a preview's pictures into `slot` and window "main" on a thread
  // that these services own and join.
  Result<void> start_preview_forwarder(Receiver<JpegBytes> frames, std::shared_ptr<PreviewSlot> slot) {
    return preview_forwarders_.start(std::move(frames), std::move(slot), main_page_);
  }

  // The dialog's answer; kNoDialogWindow without a window.
  Result<std::optional<std::string>> pick_open_file(const std::string& title,
                                                    const std::vector<platform::webview::FileFilter>& filters);

 private:
  std::mutex mutex_;
  std::shared_ptr<HotkeyRegistrar> hotkeys_;
  OpenFilePicker picker_;
  const std::shared_ptr<MainPageRelay> main_page_ = std::make_shared<MainPageRelay>();
  PreviewForwarders preview_forwarders_;  // last: joined before the rest goes
};

}  // namespace orvex::app
