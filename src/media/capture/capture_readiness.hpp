#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state/record_schema.hpp"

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

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct RecordTable<CaptureReadiness> {
  static constexpr auto value = record<CaptureReadiness>(
      "struct CaptureReadiness",
      member("ready", &CaptureReadiness::ready),
      member("permission_required", &CaptureReadiness::permission_required),
      member("permission_granted", &CaptureReadiness::permission_granted),
      member("targets_detected", &CaptureReadiness::targets_detected),
      member("summary", &CaptureReadiness::summary),
      member("blockers", &CaptureReadiness::blockers));
};

}  // namespace orvex::schema
