// One top-level GTK window holding a WebKitGTK web view: pages come from our
// own custom schemes, a script is injected at document start in the top
// frame, the page talks back over a script-message channel, and navigation
// outside the allowed origin is refused. Main thread only.
//
// New windows are refused. The web view's profile lives in
// $XDG_DATA_HOME/<program>/webview and $XDG_CACHE_HOME/<program>/webview. On a
// machine without a GPU render node (/dev/dri/renderD*) the view draws
// without compositing (hardware acceleration policy "never"): compositing on
// Mesa's software rasteriser redraws the whole window for every change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/webview/scheme_response.hpp"
#include "platform/webview/window_picture.hpp"

typedef struct _GtkWindow GtkWindow;

namespace orvex::platform::webview {

using SchemeHandler = std::function<SchemeResponse(const std::string& address)>;
// `body` is the posted text; `page_address` the address the web view shows.
using MessageHandler = std::function<void(const std::string& body, const std::string& page_address)>;

struct CustomScheme {
  std::string name;
  SchemeHandler handler;
};

struct WebWindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  std::string start_address;
  // The web view's profile (storage, caches) lives in "<user data>/<name>/webview" and
  // "<user cache>/<name>/webview" (XDG folders); the web engine's own default when empty.
  std::string profile_name;
  std::vector<unsigned char> icon_rgba;  // square, 8-bit RGBA, rows top to bottom; none when empty
  int icon_size = 0;
  std::string allowed_origin;   // "scheme://host": the only place the window may navigate to
  std::string injected_script;  // runs before the page's own scripts, top frame only
  std::string message_channel;  // window.webkit.messageHandlers.<name>
  std::vector<CustomScheme> schemes;  // registered secure and CORS-enabled
  // The window can draw a picture of its own over a rectangle of the page (show_picture).
  bool draws_pictures = false;
  MessageHandler on_message;
  std::function<void()> on_load_started;
  std::function<void()> on_load_finished;
  std::function<void()> on_closed;
};

class WebWindow {
 public:
  static Result<std::unique_ptr<WebWindow>> create(WebWindowOptions options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  bool is_open() const;
  // Evaluates `script` in the page without waiting for it.
  void evaluate(const std::string& script);
  // Runs `body` as the body of an async function in the page and hands back
  // its awaited result as JSON text, or the exception's text as a failure.
  void call_function(const std::string& body, std::function<void(Result<std::string>)> done);
  void close();
  GtkWindow* gtk_window() const;

  // Only for a window that draws pictures: the rectangle where the picture
  // shows (an empty one hides it), and the picture, already of that size.
  // The picture shows where the page paints pure black in the rectangle.
  void set_picture_area(PictureArea area);
  void show_picture(std::shared_ptr<const WindowPicture> picture);

  struct State;

 private:
  explicit WebWindow(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// True when `address` lies inside `origin` ("orvex://localhost" admits
// "orvex://localhost" and "orvex://localhost/...", not "orvex://localhost.evil").
bool address_in_origin(const std::string& address, const std::string& origin);

}  // namespace orvex::platform::webview
