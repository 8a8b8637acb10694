/*
 * Puts a web page in a GTK window, answers its custom-scheme requests inside the process, and can
 * lay a picture over part of it. create() sets up the process-wide context and schemes first, then
 * the script and message channel, the view and the window, and starts loading last. GTK and WebKit
 * callbacks reach a window's data through a raw pointer to its State. When the window is
 * destroyed, on_destroy clears the widget pointers there, and the public methods test them before
 * touching a widget. The context and the scheme handlers are shared by all windows.
 */
#include "platform/webview/web_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace orvex::platform::webview {

namespace {

// True when the machine has a GPU render node. Without one, the web view's
// compositing runs on Mesa's software rasteriser and every frame composites
// the whole window on the CPU; drawing without compositing repaints only what
// changed (about half the web process's CPU for the studio page).
bool has_gpu_render_node() {
  std::error_code ignored;
  // With an error code passed in, a missing /dev/dri gives an empty range instead of an exception,
  // and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ignored)) {
    // A prefix test: "renderD128" counts, "card0" does not.
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// A scheme can be registered once per web context; the handler behind it may
// change (a later window of the same process takes it over).
std::map<std::string, SchemeHandler>& scheme_handlers() {
  static std::map<std::string, SchemeHandler> handlers;
  return handlers;
}

// Runs for each request to a registered scheme; `data` is the scheme's name, not its handler.
// Looking the handler up each time is what lets a later window replace it without registering the
// scheme again.
void answer_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* name = static_cast<const std::string*>(data);
  auto it = scheme_handlers().find(*name);
  std::string address = webkit_uri_scheme_request_get_uri(request);
  if (it == scheme_handlers().end() || !it->second) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler for this scheme");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The handler runs to its end right here, so a slow one holds up the thread that serves the
  // window.
  SchemeResponse answer = it->second(address);
  // Copies the body, so the stream does not depend on `answer`, which is gone when this function
  // returns.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name_, value] : answer.headers) soup_message_headers_append(headers, name_.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and response hold their own references to what they still need; these drop ours.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One web context for the process: custom schemes belong to it, and it is
// made once, with the profile folders of the first window.
WebKitWebContext* process_context(const std::string& profile_name) {
  // The initialiser runs on the first call only. A later window with another profile name gets
  // this same context, and its name has no effect.
  static WebKitWebContext* context = [&] {
    if (profile_name.empty()) return webkit_web_context_get_default();
    // A profile named "demo" keeps its data in demo/webview under the user's data folder, and its
    // cache in the same place under the cache folder.
    char* data = g_build_filename(g_get_user_data_dir(), profile_name.c_str(), "webview", nullptr);
    char* cache = g_build_filename(g_get_user_cache_dir(), profile_name.c_str(), "webview", nullptr);
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    g_free(data);
    g_free(cache);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return made;
  }();
  return context;
}

// The first call for a name registers it with WebKit; later calls only swap the handler. Whether
// the name is known must be read before the assignment, which would itself create the entry.
void register_scheme(WebKitWebContext* context, const CustomScheme& scheme) {
  auto& handlers = scheme_handlers();
  bool known = handlers.count(scheme.name) > 0;
  handlers[scheme.name] = scheme.handler;
  if (known) return;
  // The name string lives in a node of the map for the rest of the process.
  const std::string* key = &handlers.find(scheme.name)->first;
  webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), answer_scheme_request,
                                         const_cast<std::string*>(key), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages under the scheme then count as a secure context, which some web features demand, and the
  // next call lets the scheme take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
}

}  // namespace

bool address_in_origin(const std::string& address, const std::string& origin) {
  if (address.compare(0, origin.size(), origin) != 0) return false;
  if (address.size() == origin.size()) return true;
  char next = address[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// What the callbacks and the methods share. The widget pointers are borrowed from GTK and become
// null in on_destroy; `content` is a reference of our own, released by the destructor.
struct WebWindow::State {
  WebWindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* picture_widget = nullptr;  // over the web view, letting presses through
  PictureArea picture_area;
  // The last picture given, or a copy of it scaled to the current area. It is kept while the area
  // is empty, so it can be shown again.
  std::shared_ptr<const WindowPicture> picture;
  WebKitUserContentManager* content = nullptr;
  // Zero while no handler is connected, which is the case when the window has no message channel.
  gulong message_signal = 0;
};

namespace {

// Lets the view navigate only within the allowed origin. TRUE tells WebKit that the decision has
// been made here; FALSE leaves the other kinds, such as how to treat a response, to its default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the page opens no windows of its own
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri != nullptr && address_in_origin(uri, state->options.allowed_origin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  if (event == WEBKIT_LOAD_STARTED && state->options.on_load_started) state->options.on_load_started();
  if (event == WEBKIT_LOAD_FINISHED && state->options.on_load_finished) state->options.on_load_finished();
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  if (!state->options.on_message || state->view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // the bridge posts text only
  char* text = jsc_value_to_string(value);
  // This is the address the view shows when the message arrives, and it is passed on so the
  // receiver can see which page was loaded.
  const char* uri = webkit_web_view_get_uri(state->view);
  state->options.on_message(text, uri != nullptr ? uri : "");
  g_free(text);
}

// The page's pixels under the picture's widget, with the picture where the page is black.
gboolean draw_picture(GtkWidget* widget, cairo_t* cr, gpointer data) {
  // Paints the page a second time into an image of the widget's size, mixes the picture into those
  // pixels and puts the result on the screen. The mixing needs the page's colours, which is why
  // the view is drawn again here.
  auto* state = static_cast<WebWindow::State*>(data);
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  if (state->view == nullptr || width <= 0 || height <= 0) return TRUE;
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, GTK_WIDGET(state->view), 0, 0, &x, &y);
  cairo_surface_t* page = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* page_cr = cairo_create(page);
  // Moves the wanted part of the page to the image's corner: for a widget at (40, 60) in the view,
  // page pixel (40, 60) lands on (0, 0).
  cairo_translate(page_cr, -x, -y);
  gtk_widget_draw(GTK_WIDGET(state->view), page_cr);
  cairo_destroy(page_cr);
  // Cairo may hold back drawing, so it is flushed before the pixels are touched directly, and
  // mark_dirty afterwards tells it that they changed.
  cairo_surface_flush(page);
  const auto& picture = state->picture;
  // The mixing goes pixel by pixel, so both sizes must agree. Otherwise, as between a resize and
  // the next picture, the page is shown alone.
  if (picture && picture->width == width && picture->height == height &&
      cairo_surface_status(page) == CAIRO_STATUS_SUCCESS) {
    key_picture_under_page(*picture, reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(page)),
                           static_cast<std::size_t>(cairo_image_surface_get_stride(page)) / 4);
    cairo_surface_mark_dirty(page);
  }
  cairo_set_source_surface(cr, page, 0, 0);
  cairo_paint(cr);
  cairo_surface_destroy(page);
  return TRUE;
}

// Runs however the window goes away, whether the user closed it or the destructor did.
void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WebWindow::State*>(data);
  state->picture_widget = nullptr;
  if (state->content != nullptr && state->message_signal != 0) {
    // Our reference can keep the content manager alive after the window, so its handler, which
    // holds the raw state pointer, is removed here.
    g_signal_handler_disconnect(state->content, state->message_signal);
    state->message_signal = 0;
  }
  state->window = nullptr;
  state->view = nullptr;
  // Comes last, so a callback that asks is_open() or gtk_window() already finds the window closed.
  if (state->options.on_closed) state->options.on_closed();
}

}  // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(WebWindowOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  WebKitWebContext* context = process_context(state->options.profile_name);
  // The schemes must be known before the load at the end, as the start address may use one of
  // them.
  for (const auto& scheme : state->options.schemes) register_scheme(context, scheme);

  state->content = webkit_user_content_manager_new();
  if (!state->options.injected_script.empty()) {
    // Runs before the page's own scripts, so they can rely on what it defines; frames inside the
    // page do not get it.
    WebKitUserScript* script = webkit_user_script_new(
        state->options.injected_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(state->content, script);
    webkit_user_script_unref(script);
  }
  if (!state->options.message_channel.empty()) {
    std::string signal = "script-message-received::" + state->options.message_channel;
    // Connected before the channel is registered, so no message can arrive without a listener. The
    // channel's name is the signal's detail, and messages on other channels do not come here.
    state->message_signal = g_signal_connect(state->content, signal.c_str(), G_CALLBACK(on_script_message), state.get());
    if (!webkit_user_content_manager_register_script_message_handler(state->content,
                                                                     state->options.message_channel.c_str())) {
      return fail("cannot open the page's message channel " + state->options.message_channel);
    }
  }

  // Both properties can be set only while the view is being constructed, hence g_object_new.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            state->content, nullptr));
  if (view == nullptr) return fail("cannot create the web view");
  state->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state->window), state->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), state->options.width, state->options.height);
  // The icon is used only when its data is exactly four bytes per pixel of a square: size 32 needs
  // 32 * 32 * 4 = 4096 bytes. Anything else leaves the window without this icon.
  if (state->options.icon_size > 0 &&
      state->options.icon_rgba.size() == static_cast<std::size_t>(state->options.icon_size * state->options.icon_size * 4)) {
    GBytes* pixels = g_bytes_new(state->options.icon_rgba.data(), state->options.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, state->options.icon_size,
                                                state->options.icon_size, state->options.icon_size * 4);
    gtk_window_set_icon(GTK_WINDOW(state->window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }
  if (state->options.draws_pictures) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    // Without a window of its own, the picture lets presses through to the page below.
    state->picture_widget = gtk_drawing_area_new();
    gtk_widget_set_has_window(state->picture_widget, FALSE);
    // Aligned to the top left, the widget takes its place from the margins and its size from the
    // request that set_picture_area makes.
    gtk_widget_set_halign(state->picture_widget, GTK_ALIGN_START);
    gtk_widget_set_valign(state->picture_widget, GTK_ALIGN_START);
    // Keeps gtk_widget_show_all below from showing the widget before there is an area and a
    // picture for it.
    gtk_widget_set_no_show_all(state->picture_widget, TRUE);
    g_signal_connect(state->picture_widget, "draw", G_CALLBACK(draw_picture), state.get());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), state->picture_widget);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), state->picture_widget, TRUE);
    gtk_container_add(GTK_CONTAINER(state->window), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(state->window), view);
  }
  g_signal_connect(state->window, "destroy", G_CALLBACK(on_destroy), state.get());
  gtk_widget_show_all(state->window);
  // The load comes after the signals are connected, so on_load_started hears of the first page
  // too.
  webkit_web_view_load_uri(state->view, state->options.start_address.c_str());
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(state)));
}

// Moving the shared pointer leaves the State where it is, so the raw pointers given to the signals
// in create() stay good.
WebWindow::WebWindow(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebWindow::~WebWindow() {
  if (state_->window != nullptr) {
    // The owner is already letting go of the window, so it gets no on_closed call for it.
    // Destroying the widget then runs on_destroy while the State still exists.
    state_->options.on_closed = nullptr;
    gtk_widget_destroy(state_->window);
  }
  if (state_->content != nullptr) g_object_unref(state_->content);
}

bool WebWindow::is_open() const { return state_->view != nullptr; }

// Sends the script off without a callback: its result and any error it raises are dropped.
// call_function is the one that reports back.
void WebWindow::evaluate(const std::string& script) {
  if (state_->view == nullptr) return;
  webkit_web_view_evaluate_javascript(state_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Takes the body of an async function, so a value comes back only through `return`, and a promise
// is awaited. The result arrives as JSON text: `return {a: 1}` gives {"a":1}. With the window
// closed, `done` runs before this call returns; otherwise it runs later, from the main loop.
void WebWindow::call_function(const std::string& body, std::function<void(Result<std::string>)> done) {
  if (state_->view == nullptr) {
    done(fail("the window is closed"));
    return;
  }
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      state_->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback back from the raw pointer, so it is freed on the error path as well
        // as on success.
        std::unique_ptr<std::function<void(Result<std::string>)>> callback(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          (*callback)(fail(message));
          return;
        }
        // JSON has no undefined, so a function that returns nothing answers "null". The literal is
        // duplicated so that g_free fits both cases.
        char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(text);
      },
      heap);
}

// Asks as the window's close button would; the pointers are cleared later, when the window is
// really destroyed.
void WebWindow::close() {
  if (state_->window != nullptr) gtk_window_close(GTK_WINDOW(state_->window));
}

// Moves and resizes the picture's widget within the page. The same area again changes nothing, and
// without a picture widget, or after the window is closed, the call is ignored.
void WebWindow::set_picture_area(PictureArea area) {
  GtkWidget* widget = state_->picture_widget;
  if (widget == nullptr || area == state_->picture_area) return;
  state_->picture_area = area;
  if (area.empty()) {
    gtk_widget_hide(widget);
    return;
  }
  gtk_widget_set_margin_start(widget, area.x);
  gtk_widget_set_margin_top(widget, area.y);
  gtk_widget_set_size_request(widget, area.width, area.height);
  // Until the next picture comes at the new size, the last one is shown there.
  const auto& last = state_->picture;
  // For example, a 640x360 picture is scaled to 320x180 when the area shrinks to that, since
  // draw_picture leaves out a picture of another size. If scaling fails, the picture is dropped
  // until a new one comes.
  if (last && (last->width != area.width || last->height != area.height)) {
    auto scaled = scale_window_picture(*last, area.width, area.height);
    state_->picture = scaled.ok() ? std::make_shared<const WindowPicture>(std::move(*scaled)) : nullptr;
  }
  if (state_->picture) gtk_widget_show(widget);
}

// A null picture hides the widget. One that comes while the area is empty is stored but not shown;
// the next set_picture_area with a real area brings it up.
void WebWindow::show_picture(std::shared_ptr<const WindowPicture> picture) {
  GtkWidget* widget = state_->picture_widget;
  if (widget == nullptr) return;
  state_->picture = std::move(picture);
  if (!state_->picture || state_->picture_area.empty()) {
    gtk_widget_hide(widget);
    return;
  }
  gtk_widget_show(widget);
  gtk_widget_queue_draw(widget);
}

GtkWindow* WebWindow::gtk_window() const {
  return state_->window != nullptr ? GTK_WINDOW(state_->window) : nullptr;
}

}  // namespace orvex::platform::webview
