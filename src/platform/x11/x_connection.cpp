#include "platform/x11/x_connection.hpp"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.hpp"

namespace orvex::platform::x11 {

namespace {
constexpr std::string_view kX11LogTarget = "orvex::platform::x11";
thread_local XErrorTrap* current_trap = nullptr;
}

int record_x_error(Display* display, XErrorEvent* event) {
  XErrorTrap* trap = current_trap;
  if (trap != nullptr && trap->display_ == display) {
    if (trap->code_ == 0) trap->code_ = event->error_code;
    return 0;
  }
  // An error nobody waits for (an asynchronous request on a window that went
  // away): worth a debug line, never the end of the process.
  if (log::enabled(log::Level::debug, kX11LogTarget)) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log::debug(kX11LogTarget, "unhandled X error: {}", text);
  }
  return 0;
}

namespace {
// The kept query connection: its server ending is no news of its own (the
// captures report theirs), so its loss is logged at debug only.
std::atomic<Display*> kept_display{nullptr};

int report_lost_connection(Display* display) {
  if (display != nullptr && display == kept_display.load()) {
    log::debug(kX11LogTarget, "the kept query connection's X server went away");
    return 0;
  }
  log::warn(kX11LogTarget, "the connection to the X server was lost");
  return 0;
}

// Xlib ends the process after a fatal I/O error unless a connection has an
// exit handler of its own; the studio must outlive its X server's captures.
void mark_lost(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }
}  // namespace

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(report_lost_connection);
  });
}

std::string x_error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

namespace {
// The extension libraries keep process-wide records of connections, and their
// clean-up when a connection closes can add the closing connection back to a
// record (a later connection at the freed one's address then inherits a stale
// entry: heap corruption). So every opening, every first use of an extension
// and every closing happens under one lock: a new connection touches all the
// extensions we use before anyone else may use it.
std::mutex& connection_setup_lock() {
  static std::mutex lock;
  return lock;
}

void touch_extensions(Display* display) {
  int event_base = 0, error_base = 0;
  XGEQueryExtension(display, &event_base, &error_base);
  XShmQueryExtension(display);
  XRRQueryExtension(display, &event_base, &error_base);
  XCompositeQueryExtension(display, &event_base, &error_base);
  XFixesQueryExtension(display, &event_base, &error_base);
  XDamageQueryExtension(display, &event_base, &error_base);
}

void close_connection(Display* display) {
  std::lock_guard setup(connection_setup_lock());
  XCloseDisplay(display);
}
}  // namespace

Result<XConnection> XConnection::open() {
  install_x_error_handler();
  std::unique_lock setup(connection_setup_lock());
  Display* display = XOpenDisplay(nullptr);
  if (display != nullptr) touch_extensions(display);
  setup.unlock();
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("cannot open X display '") + (name ? name : "") + "'");
  }
  auto lost = std::make_unique<std::atomic<bool>>(false);
  XSetIOErrorExitHandler(display, mark_lost, lost.get());
  return XConnection(display, std::move(lost));
}

std::mutex& KeptConnection::lock() {
  static std::mutex kept_lock;
  return kept_lock;
}

Result<XConnection*> KeptConnection::current() {
  // Kept for the process's life: the server must always see it.
  static std::optional<XConnection> kept;
  static std::string kept_for;
  const char* name = std::getenv("DISPLAY");
  const std::string wanted = name ? name : "";
  // A round trip first: the answers Xlib keeps (which extensions the server
  // has) would otherwise come from a server that has ended, also when a new
  // one took its display number.
  if (kept && kept_for == wanted && !kept->lost()) XSync(kept->get(), False);
  if (kept && (kept->lost() || kept_for != wanted)) kept.reset();
  if (!kept) {
    kept_display.store(nullptr);
    auto opened = XConnection::open();
    if (!opened) return std::move(opened).error();
    kept.emplace(std::move(*opened));
    kept_for = wanted;
    kept_display.store(kept->get());
  }
  return &*kept;
}

XConnection::XConnection(XConnection&& other) noexcept : display_(other.display_), lost_(std::move(other.lost_)) {
  other.display_ = nullptr;
}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
  if (this != &other) {
    if (display_) close_connection(display_);
    display_ = other.display_;
    lost_ = std::move(other.lost_);
    other.display_ = nullptr;
  }
  return *this;
}

XConnection::~XConnection() {
  if (display_) close_connection(display_);
}

namespace {
// Waits for the server to answer every request sent so far. When the answer
// to the last one has been read already (a request with a reply, such as a
// grab), everything before it has been answered too and no round trip is needed.
void settle(Display* display) {
  if (LastKnownRequestProcessed(display) != NextRequest(display) - 1) XSync(display, False);
}
}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(current_trap) {
  // Errors of earlier requests belong to whoever sent them, not to this trap.
  settle(display_);
  current_trap = this;
}

XErrorTrap::~XErrorTrap() {
  settle(display_);
  current_trap = outer_;
}

bool XErrorTrap::failed() {
  settle(display_);
  return code_ != 0;
}

int XErrorTrap::error_code() {
  settle(display_);
  return code_;
}

std::string XErrorTrap::error_text() { return x_error_text(display_, error_code()); }

}  // namespace orvex::platform::x11
