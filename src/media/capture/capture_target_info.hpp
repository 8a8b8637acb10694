#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// One capture target as listed to the page: "display:<n>" or "window:<n>".
struct CaptureTargetInfo {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureTargetInfo&) const = default;
};

}  // namespace orvex
