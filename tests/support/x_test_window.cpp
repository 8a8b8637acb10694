/*
 * Makes plain coloured windows through Xlib, moves the pointer, and animates a desktop of three
 * windows. Each TestWindow opens its own connection from DISPLAY, so the X server must be up
 * before. Its requests end with XSync, so the server has processed them when a method returns and
 * a capture on another connection can rely on them. BusyDesktop resizes one window from its own
 * thread until destroyed.
 */
#include "support/x_test_window.hpp"

#include <chrono>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace orvex::test {

TestWindow::TestWindow(const TestWindowSpec& spec) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  display_ = d;
  int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = spec.rgb;
  attrs.override_redirect = spec.override_redirect ? True : False;
  int depth = DefaultDepth(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  unsigned long mask = CWBackPixel | CWOverrideRedirect;
  if (spec.with_alpha) {
    XVisualInfo info;
    // On return here window_ is still 0, so ok() is false, while display_ is set and the
    // destructor closes it.
    if (!XMatchVisualInfo(d, screen, 32, TrueColor, &info)) return;
    depth = 32;
    visual = info.visual;
    attrs.background_pixel = spec.argb;
    // A window whose depth differs from its parent's cannot inherit border or colormap; without
    // both of these the server answers BadMatch.
    attrs.border_pixel = 0;
    attrs.colormap = XCreateColormap(d, RootWindow(d, screen), visual, AllocNone);
    mask |= CWBorderPixel | CWColormap;
  }
  Window w = XCreateWindow(d, RootWindow(d, screen), spec.x, spec.y, static_cast<unsigned>(spec.width),
                           static_cast<unsigned>(spec.height), 0, depth, InputOutput, visual, mask, &attrs);
  // The child takes the odd pixel: at width 101 it starts at x = 50 and is 51 wide.
  if (spec.split) {
    XSetWindowAttributes child{};
    child.background_pixel = spec.right_half_rgb;
    Window c = XCreateWindow(d, w, spec.width / 2, 0, static_cast<unsigned>(spec.width - spec.width / 2),
                             static_cast<unsigned>(spec.height), 0, DefaultDepth(d, screen), InputOutput,
                             DefaultVisual(d, screen), CWBackPixel, &child);
    XMapWindow(d, c);
  }
  if (spec.set_net_wm_name)
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(spec.title.data()),
                    static_cast<int>(spec.title.size()));
  if (!spec.wm_name.empty())
    XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(spec.wm_name.data()),
                    static_cast<int>(spec.wm_name.size()));
  if (spec.mark_as_ours) {
    // Xlib reads format 32 data as an array of long, even where long has 64 bits, so an int would
    // not do.
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  if (!spec.window_type.empty()) {
    Atom type = XInternAtom(d, spec.window_type.c_str(), False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
  }
  if (spec.map) XMapWindow(d, w);
  XSync(d, False);
  window_ = w;
}

TestWindow::~TestWindow() {
  destroy();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void TestWindow::destroy() {
  // Makes a second call harmless, such as the destructor's after a test destroyed the window
  // itself.
  if (!window_) return;
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, static_cast<Window>(window_));
  XSync(d, False);
  window_ = 0;
}

void TestWindow::resize(int width, int height) {
  auto* d = static_cast<Display*>(display_);
  XResizeWindow(d, static_cast<Window>(window_), static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

void TestWindow::fill(std::uint32_t rgb) {
  auto* d = static_cast<Display*>(display_);
  // A new background does not change what is on screen; the clear after it paints the window with
  // it.
  XSetWindowBackground(d, static_cast<Window>(window_), rgb);
  XClearWindow(d, static_cast<Window>(window_));
  XSync(d, False);
}

void move_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  // With no source window and the root as destination, x and y are absolute screen coordinates.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

// The windows are created in member order, and a new X window goes on top of its siblings, so
// captured_ starts above moving_, and moving_ above back_.
BusyDesktop::BusyDesktop(int width, int height)
    : back_({.x = 0, .y = 0, .width = width, .height = height, .rgb = 0x2040a0, .title = "back"}),
      moving_({.x = 0, .y = 0, .width = 400, .height = 300, .rgb = 0xe0c020, .title = "moving"}),
      captured_({.x = 100, .y = 100, .width = 1280, .height = 720, .rgb = 0xff0000, .right_half_rgb = 0x00ff00,
                 .split = true, .title = "captured"}) {
  animation_ = std::thread([this, width, height] {
    for (int i = 0; on_; ++i) {
      // Both sizes must be above 200 for the remainder to work. At 1920 x 1080 the steps go 200 x
      // 200, 237 x 223, 274 x 246, and wrap before reaching the full screen size.
      moving_.resize(200 + (i * 37) % (width - 200), 200 + (i * 23) % (height - 200));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
}

BusyDesktop::~BusyDesktop() {
  // The join comes before the members are destroyed, as the thread still uses moving_ and its
  // connection until then.
  on_ = false;
  if (animation_.joinable()) animation_.join();
}

}  // namespace orvex::test
