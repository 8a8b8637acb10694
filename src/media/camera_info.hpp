/*
 * Holds a camera's identity and frame sizes as one comparable value.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

struct CameraInfo {
  std::string id;
  std::string name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resolutions;  // (width, height)
  // The order of resolutions counts: the same sizes listed differently compare unequal.
  bool operator==(const CameraInfo&) const = default;
};

}  // namespace orvex
