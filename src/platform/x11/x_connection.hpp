// One connection to the X server, used by one thread at a time, and the
// trap through which that thread sees the errors of its own requests.
//
// Xlib's default error handler ends the process; a window that disappears
// between two requests must not do that, so a handler that only records the
// error is installed once for the process; a lost server marks its
// connections lost.
//
// Opening a connection, its first use of every extension we need (touched
// right after opening) and closing it all happen under one process-wide
// lock: the extension libraries' shared records of connections are not safe
// against a connection closing while another is being added (a closing one
// could be added back and its freed address inherited by the next: heap
// corruption, seen as rare aborts in XOpenDisplay/XCloseDisplay when a
// capture was restarted).
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace orvex::platform::x11 {

class XConnection {
 public:
  // Opens the display named by DISPLAY. Fails with "cannot open X display '<name>'".
  static Result<XConnection> open();
  XConnection(XConnection&& other) noexcept;
  XConnection& operator=(XConnection&& other) noexcept;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection();

  Display* get() const { return display_; }
  // The connection to the server broke (the server ended): every request on
  // it now fails, and nothing more will come from it.
  bool lost() const { return lost_ && lost_->load(); }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  XConnection(Display* display, std::unique_ptr<std::atomic<bool>> lost)
      : display_(display), lost_(std::move(lost)) {}
  Display* display_ = nullptr;
  std::unique_ptr<std::atomic<bool>> lost_;
};

// The studio's own long-lived connection for short queries (listings,
// window sizes, the support check), one caller at a time.
//
// An X server that is not told -noreset (a plain "Xvfb :N", Xorg) resets
// itself whenever its last client leaves, and a client that connects while
// it resets is accepted and then dropped right after its set-up request.
// A listing that opened and closed a connection of its own was that last
// client: the next listing, or the capture started right after it, came in
// during the reset and failed with "cannot open X display". Keeping one
// connection open for the process's life means the studio's own queries
// never make the server reset under them.
//
// Reopened when it was lost (the server ended) or DISPLAY now names another
// server; `run` calls `query` once more on a fresh connection when the
// connection broke during the first call.
class KeptConnection {
 public:
  template <typename T>
  static Result<T> run(const std::function<Result<T>(XConnection&)>& query) {
    std::lock_guard guard(lock());
    for (int attempt = 0;; ++attempt) {
      auto conn = current();
      if (!conn) return std::move(conn).error();
      Result<T> answer = query(**conn);
      if (!(*conn)->lost() || attempt == 1) return answer;
    }
  }

 private:
  static std::mutex& lock();
  // The open connection (opening it when needed); called under lock().
  static Result<XConnection*> current();
};

// Records the first X error of this thread's requests while it lives.
// Traps nest; the innermost one records.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far, then tells
  // whether one of them failed.
  bool failed();
  int error_code();  // 0 when none
  // The server's text for the recorded error, e.g. "BadWindow (invalid Window parameter)".
  std::string error_text();

 private:
  friend int record_x_error(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  int code_ = 0;
};

// Installs the recording error handler and a fatal-I/O handler that logs
// instead of printing (once per process). Each connection's own exit handler
// then marks it lost rather than ending the process.
void install_x_error_handler();

// The text of an X error code on this display.
std::string x_error_text(Display* display, int code);

}  // namespace orvex::platform::x11
