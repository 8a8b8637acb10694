// The page's link to the native side: the script injected into the page
// (window.__ORVEX__ with core.invoke and event.listen, and the internal
// window.__ORVEX_INTERNALS__), and the native end of its message channel.
//
// Program commands go to the CommandRunner without an access check; the
// shell's own operations (events, dialogs, opening links, ...) pass only when
// the manifest grants them to the window. Messages count only when they carry
// this bridge's token and arrive while the window shows our own page origin.
//
// The script also replaces alert, confirm and Notification, and sends link
// clicks with target _blank (or ctrl/shift) to the opener. Messages are read
// by request_reader.hpp; one that cannot be read but whose token and call id
// came before the fault is answered as a failed call ("invalid message:
// <reason>"), so the page's promise settles. A shell operation without the
// manifest's grant answers "<op> not allowed for window main". Answers and
// events go back by script evaluation on the main loop; answers for an
// earlier document are dropped, events reach only names the page listens to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/window/manifest.hpp"
#include "app/shell/shell_interfaces.hpp"
#include "base/result.hpp"
#include "platform/webview/window_picture.hpp"

namespace orvex::app {

inline constexpr const char* kBridgeChannel = "orvex";

// What the bridge needs of the window that hosts the page.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual void post(std::function<void()> task) = 0;      // onto the window thread, from any thread
  virtual void evaluate(const std::string& script) = 0;   // window thread
  virtual void show_message(const std::string& text) = 0;
  virtual void ask_confirm(const std::string& text, std::function<void(bool)> answer) = 0;
  virtual Result<void> open_url(const std::string& address) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // Window thread: the page's preview picture stands at `area` (empty: none
  // shows). True when the host draws the preview pictures there itself, and
  // the page then shows none of its own.
  virtual bool place_preview(const platform::webview::PictureArea& area) {
    (void)area;
    return false;
  }
};

class PageBridge : public EventEmitter {
 public:
  PageBridge(const AppManifest& manifest, std::string window_label, std::string page_origin, CommandRunner& commands,
             std::shared_ptr<PageHost> host);
  ~PageBridge() override;

  // The script to inject at document start in the top frame.
  const std::string& script() const { return script_; }

  // Window thread: one message posted by the page.
  void on_message(const std::string& body, const std::string& page_address);
  // Window thread: a new document begins; its predecessor's listeners and pending calls are gone.
  void on_page_load_started();

  // Any thread.
  void emit(std::string_view event, std::string payload_json) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::string script_;
};

// The refusal a page receives for a shell operation its window is not granted.
std::string refusal_text(std::string_view operation, std::string_view window);

}  // namespace orvex::app
