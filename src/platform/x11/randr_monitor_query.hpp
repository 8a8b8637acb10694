// Monitor queries on a connection the caller already holds (inside the layer).
#pragma once

#include <X11/Xlib.h>

#include <vector>

#include "base/result.hpp"
#include "platform/x11/monitors.hpp"

namespace orvex::platform::x11 {

Result<std::vector<Monitor>> query_monitors(Display* display);

}  // namespace orvex::platform::x11
