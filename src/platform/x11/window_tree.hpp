// Window helpers on a connection the caller already holds (inside the layer).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/x11/x_connection.hpp"

namespace orvex::platform::x11 {

// The child of the root that holds `window` (the window itself when it is
// one), or nothing when the window is gone.
std::optional<Window> toplevel_of(Display* display, Window window);

// The top-level window that holds the window `handle`, with its attributes
// in `attrs`, read while `trap` records errors; the failure is the server's
// error text, or "window <handle> is gone".
Result<Window> toplevel_attributes(Display* display, XErrorTrap& trap, std::uint64_t handle, XWindowAttributes& attrs);

// The window's title bytes (_NET_WM_NAME, else WM_NAME).
std::string window_title(Display* display, Window window);

}  // namespace orvex::platform::x11
