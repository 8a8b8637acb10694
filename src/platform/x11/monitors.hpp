// The X screen's monitors as XRandR lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvex::platform::x11 {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && px - x < width && py - y < height;
  }
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  // The atom of the monitor's name: stable while the monitor exists and the
  // value a capture item is made from.
  std::uint64_t handle = 0;
  std::string device_name;  // bytes as the server holds them
  Rect rect;                // in root-window pixels
};

// Every active monitor, in the server's order. Fails with the reason.
Result<std::vector<Monitor>> list_monitors();

// The monitor with this handle, or an error when it is not (or no longer) there.
Result<Monitor> monitor_info(std::uint64_t handle);

// The monitor whose rectangle holds the point, if any.
Result<std::optional<Monitor>> monitor_from_point(std::int32_t x, std::int32_t y);

}  // namespace orvex::platform::x11
