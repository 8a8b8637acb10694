#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

// Whether one capture family (screens; windows and games) can be captured.
struct CaptureReadiness {
  bool ready = false;
  bool permission_required = false;
  bool permission_granted = true;
  std::uint32_t targets_detected = 0;
  std::string summary;
  std::vector<std::string> blockers;
  bool operator==(const CaptureReadiness&) const = default;
};

}  // namespace orvex
