// Window helpers on a connection the caller already holds (inside the layer).
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace orvex::x11 {

// The child of the root that holds `window` (the window itself when it is
// one), or nothing when the window is gone.
std::optional<Window> toplevel_of(Display* display, Window window);

// The window's title bytes (_NET_WM_NAME, else WM_NAME).
std::string window_title(Display* display, Window window);

}  // namespace orvex::x11
