// The top-level client windows that can be captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/x11/monitors.hpp"

namespace orvex::platform::x11 {

struct TopLevelWindow {
  std::uint64_t handle = 0;  // the client window's XID
  // _NET_WM_NAME, else WM_NAME (Latin-1 turned into UTF-8). A client can put
  // any bytes there, so this is not always valid UTF-8.
  std::string title;
};

// The root's top-level client windows that are mapped, not override-redirect,
// not of this process (_NET_WM_PID) and not tool, menu, dock or desktop
// windows; bottom to top in stacking order.
Result<std::vector<TopLevelWindow>> list_windows();

// The window's outer rectangle (its window-manager frame, when it has one) in
// root coordinates; fails when the window is gone.
Result<Rect> window_rect(std::uint64_t handle);

}  // namespace orvex::platform::x11
