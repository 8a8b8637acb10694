/*
 * Builds the desktop window from the manifest, connects it to the page, and blocks in the main
 * loop until the window closes. One MainWindowHost is shared by the bridge, the window callbacks
 * and the service closures, and its raw window pointer is set after creation and nulled on
 * closing. Code on other threads checks the atomic open flag or posts a task instead of touching
 * that pointer. Preview pictures are decoded on the calling thread, parked in a single slot under
 * a mutex, then shown by a posted task.
 */
#include "app/window/run_window.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/window/page_bridge.hpp"
#include "app/window/page_server.hpp"
#include "base/log.hpp"
#include "platform/webview/desktop.hpp"
#include "platform/webview/main_loop.hpp"
#include "platform/webview/page_origin.hpp"
#include "platform/webview/web_window.hpp"

namespace orvex::app {

namespace webview = platform::webview;

namespace {

constexpr const char* kMainWindow = "main";

int fatal(const std::string& error) {
  std::fprintf(stderr, "Error while running ORVEX: %s\n", error.c_str());
  return 101;
}

// The page host and the forwarder's view of window "main": both reach the
// window only on the window thread. Once the page has said where its preview
// stands, the window draws the preview pictures there itself.
struct MainWindowHost : PageHost, MainPageScripts, std::enable_shared_from_this<MainWindowHost> {
  std::string title;
  // Not owned: run_window holds the window. Null before creation and after closing, so each use
  // tests it first.
  webview::WebWindow* window = nullptr;  // window thread
  // Stands in for the window pointer on threads that must not read that pointer.
  std::atomic<bool> open{false};

  // Guards the placement, the waiting picture and the logged flag, which draw_picture shares with
  // the window thread.
  std::mutex picture_mutex;
  bool draws_pictures = false;  // the page has placed its preview
  webview::PictureArea picture_area;
  std::shared_ptr<const webview::WindowPicture> next_picture;  // decoded, not yet shown
  bool picture_failure_logged = false;
  std::uint64_t pictures_drawn = 0;  // window thread

  bool place_preview(const webview::PictureArea& area) override {
    if (window == nullptr) return false;
    {
      std::lock_guard lock(picture_mutex);
      draws_pictures = true;
      picture_area = area;
    }
    window->set_picture_area(area);
    return true;
  }
  // Window thread: a new document has not placed its preview yet.
  void forget_preview() {
    {
      // Clearing the slot makes a show task that is already posted find nothing, so a picture
      // meant for the old document is not shown on the new one.
      std::lock_guard lock(picture_mutex);
      draws_pictures = false;
      picture_area = {};
      next_picture.reset();
    }
    if (window != nullptr) window->set_picture_area({});
  }
  // False means only that the page has not placed its preview. An empty area or a picture that
  // fails to decode still returns true.
  bool draw_picture(const JpegBytes& jpeg) override {
    webview::PictureArea area;
    {
      std::lock_guard lock(picture_mutex);
      if (!draws_pictures) return false;
      // The area is copied so that decoding runs without the lock and does not hold up the window
      // thread.
      area = picture_area;
    }
    if (area.empty()) return true;
    auto decoded = webview::decode_window_picture(jpeg.data(), jpeg.size(), area.width, area.height);
    std::lock_guard lock(picture_mutex);
    if (!decoded.ok()) {
      // Only the first failure is logged; otherwise a stream of bad pictures would write one line
      // each.
      if (!picture_failure_logged) log::warn(log::kProgramLogTarget, "Preview picture not drawn: {}", decoded.message());
      picture_failure_logged = true;
      return true;
    }
    // One picture waits for the window thread at most: a newer one takes its place.
    const bool posted = next_picture != nullptr;
    next_picture = std::make_shared<const webview::WindowPicture>(std::move(*decoded));
    // A filled slot means a task is already on its way, so two pictures arriving before it runs
    // cause one post, and the second is shown. The mutex is still held here, so the task has to be
    // queued, not run inside the call: it locks the same mutex. The shared pointer keeps the host
    // alive until then.
    if (!posted) webview::post([self = shared_from_this()] { self->show_next_picture(); });
    return true;
  }
  void show_next_picture() {
    std::shared_ptr<const webview::WindowPicture> picture;
    {
      std::lock_guard lock(picture_mutex);
      picture = std::move(next_picture);
      next_picture.reset();
      // The area may have changed since decoding: a picture made for 640x360 is dropped once the
      // area is 800x450. Only the size is compared, so a mere move does not discard it.
      if (!picture || picture->width != picture_area.width || picture->height != picture_area.height) return;
    }
    if (window == nullptr) return;
    window->show_picture(std::move(picture));
    ++pictures_drawn;
  }

  void post(std::function<void()> task) override { webview::post(std::move(task)); }
  void evaluate(const std::string& script) override {
    if (window != nullptr) window->evaluate(script);
  }
  void show_message(const std::string& text) override {
    webview::show_message(window != nullptr ? window->gtk_window() : nullptr, title, text);
  }
  void ask_confirm(const std::string& text, std::function<void(bool)> answer) override {
    webview::ask_confirm(window != nullptr ? window->gtk_window() : nullptr, title, text, std::move(answer));
  }
  Result<void> open_url(const std::string& address) override { return webview::open_web_address(address); }
  Result<void> notify(const std::string& heading, const std::string& body) override {
    return webview::show_notification(heading, body);
  }
  Outcome evaluate_in_main(const std::string& script) override {
    // Tests the flag because the window pointer belongs to the window thread. The result
    // "requested" means the script was queued, not that it ran.
    if (!open.load()) return Outcome::no_window;
    webview::post([this, script] { evaluate(script); });
    return Outcome::requested;
  }
};

}  // namespace

int run_window(const AppManifest& manifest, const AssetTable& assets, WindowRunOptions options) {
  if (options.commands == nullptr) return fatal("no command dispatcher");
  const WindowConfig* config = manifest.window(kMainWindow);
  if (config == nullptr) return fatal("the manifest has no window \"main\"");
  if (auto started = webview::init_toolkit(); !started.ok()) return fatal(started.message());

  auto host = std::make_shared<MainWindowHost>();
  host->title = config->title;
  // The same slot goes to the preview scheme and to the services, so what is stored through one is
  // answered by the other.
  std::shared_ptr<PreviewSlot> preview = options.preview ? options.preview : std::make_shared<PreviewSlot>();
  auto bridge = std::make_shared<PageBridge>(manifest, kMainWindow, std::string(webview::kPageOrigin), *options.commands,
                                             host);

  // Stays null when opening fails; the window then runs without global hotkeys.
  std::shared_ptr<platform::x11::GlobalShortcuts> shortcuts;
  if (auto opened = platform::x11::GlobalShortcuts::open(); opened.ok()) {
    shortcuts = std::move(*opened);
  } else {
    log::warn(log::kProgramLogTarget, "Global hotkeys are unavailable: {}", opened.message());
  }

  // Declared before the window options because the load callback captures it by reference. It is
  // filled only after the window exists, which is why that callback tests it.
  std::unique_ptr<WindowServices> services;
  auto nonces = system_nonce_source();

  webview::WebWindowOptions w;
  w.title = config->title;
  w.width = config->width;
  w.height = config->height;
  w.start_address = fmt::format("{}/{}", webview::kPageOrigin, config->page);
  w.profile_name = manifest.package_name;
  w.allowed_origin = std::string(webview::kPageOrigin);
  w.icon_rgba = manifest.window_icon_rgba;
  w.icon_size = AppManifest::kWindowIconSize;
  w.injected_script = bridge->script();
  w.message_channel = kBridgeChannel;
  // The manifest and assets are captured by reference, so the caller must keep both alive for the
  // whole run. A failed answer becomes a plain-text 404 carrying the error message.
  w.schemes.push_back({std::string(webview::kPageScheme), [&manifest, &assets, nonces](const std::string& address) {
                         auto answer = answer_page_request(address, assets, manifest, nonces);
                         if (answer.ok()) return std::move(*answer);
                         webview::SchemeResponse missing;
                         missing.status = 404;
                         missing.content_type = "text/plain";
                         missing.body.assign(answer.message().begin(), answer.message().end());
                         return missing;
                       }});
  w.schemes.push_back({std::string(webview::kPreviewScheme),
                       [preview](const std::string&) { return preview_image_response(*preview); }});
  w.on_message = [bridge](const std::string& body, const std::string& address) { bridge->on_message(body, address); };
  w.draws_pictures = true;
  w.on_load_started = [bridge, host] {
    host->forget_preview();
    bridge->on_page_load_started();
  };
  w.on_load_finished = [&options, &services] {
    if (options.on_page_loaded && services) options.on_page_loaded(*services);
  };
  w.on_closed = [host] {
    // Both fields are cleared before the loop is asked to quit, so tasks that run afterwards see a
    // closed window.
    host->open = false;
    host->window = nullptr;
    webview::quit_main_loop();
  };

  auto created = webview::WebWindow::create(std::move(w));
  if (!created.ok()) return fatal(created.message());
  std::unique_ptr<webview::WebWindow> window = std::move(*created);
  host->window = window.get();
  host->open = true;

  // The initialisers are positional and must follow the member order of WindowServices. The bridge
  // fills the event emitter's place and the host that of the main page scripts.
  services.reset(new WindowServices{
      bridge,
      host,
      preview,
      shortcuts,
      [host](const std::string& body, std::function<void(Result<std::string>)> done) {
        // The callback is still called when the window is gone, so a caller waiting for a result
        // gets an error.
        if (host->window == nullptr) {
          done(fail("the window is closed"));
          return;
        }
        host->window->call_function(body, std::move(done));
      },
      [host](const std::string& title,
             const std::vector<webview::FileFilter>& filters) -> std::optional<std::string> {
        if (!host->open.load()) return std::nullopt;  // no window, no loop to run the chooser
        // The parent window is passed as a function, so the window pointer need not be read on the
        // calling thread.
        return webview::pick_open_file(
            [host]() -> GtkWindow* { return host->window != nullptr ? host->window->gtk_window() : nullptr; }, title,
            filters);
      },
      [host] {
        webview::post([host] {
          if (host->window != nullptr) host->window->close();
        });
      },
      [host] { return host->pictures_drawn; }});

  if (options.setup) {
    if (auto ready = options.setup(*services); !ready.ok()) return fatal(ready.message());
  }
  webview::run_main_loop();
  // Repeats what the close callback does, which covers a loop that ended without it.
  host->open = false;
  host->window = nullptr;
  // Others may still hold copies of this shared pointer, so the hotkeys are released explicitly
  // and not left to its destruction.
  if (shortcuts) shortcuts->unregister_all();
  return 0;
}

}  // namespace orvex::app
