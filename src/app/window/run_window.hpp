// The studio's desktop shell: window "main" showing the embedded page, the
// page bridge, the page and preview schemes, the dialogs and the global
// shortcut service. run_window() owns the calling thread (it becomes the
// window thread) until the window is closed: status 0, or 101 with "Error
// while running ORVEX: <error>" when the shell cannot be built. The page is
// served under orvex://localhost and the preview under
// orvex-preview://localhost (both registered secure and CORS-enabled; every
// address is decided in platform/webview/page_origin.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/window/asset_table.hpp"
#include "app/window/manifest.hpp"
#include "app/shell/preview_image.hpp"
#include "app/shell/shell_interfaces.hpp"
#include "base/result.hpp"
#include "platform/webview/dialogs.hpp"
#include "platform/x11/global_shortcuts.hpp"

namespace orvex::app {

// What the set-up hook and later code can reach of the running window.
struct WindowServices {
  std::shared_ptr<EventEmitter> events;           // the page's listeners (any thread, even after the window)
  std::shared_ptr<MainPageScripts> main_page;     // for the preview forwarder
  std::shared_ptr<PreviewSlot> preview;      // answered by the "orvex-preview" scheme
  std::shared_ptr<platform::x11::GlobalShortcuts> shortcuts;  // null when the X server offered none
  // Window thread: runs `body` as an async function in the page; its awaited result as JSON.
  std::function<void(const std::string& body, std::function<void(Result<std::string>)> done)> call_page_function;
  // Any thread but the window's: the native open-file dialog, waiting for the user.
  std::function<std::optional<std::string>(const std::string& title, const std::vector<platform::webview::FileFilter>&)>
      pick_open_file;
  std::function<void()> close_window;  // any thread
  // Window thread: the preview pictures the window has drawn itself so far.
  std::function<std::uint64_t()> pictures_drawn;
};

struct WindowRunOptions {
  CommandRunner* commands = nullptr;           // required
  std::shared_ptr<PreviewSlot> preview;   // one is made when absent
  // Runs once the window exists, before the main loop; an error ends the run (status 101).
  std::function<Result<void>(WindowServices&)> setup;
  // Runs on the window thread each time a document has finished loading.
  std::function<void(WindowServices&)> on_page_loaded;
};

// 0 when the window was closed; 101 when the shell could not be built (the
// error is written to standard error as "Error while running ORVEX: <error>").
int run_window(const AppManifest& manifest, const AssetTable& assets, WindowRunOptions options);

}  // namespace orvex::app
