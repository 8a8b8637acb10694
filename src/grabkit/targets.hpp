// The screens and windows that can be captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace orvex::grabkit {

enum class TargetKind { Window, Display };

struct CaptureTarget {
  TargetKind kind = TargetKind::Display;
  // The native handle cut to its low 32 bits: the number that the target ids
  // "display:<n>" and "window:<n>" carry.
  std::uint32_t id = 0;
  std::string title;  // the window's title, or the monitor's device name
  std::uint64_t native_handle = 0;
  bool operator==(const CaptureTarget&) const = default;
};

// The displays, then the windows, each in the system's order. Fails with
// "Failed to enumerate monitors", "Failed to get monitor name" or
// "Failed to enumerate windows".
Result<std::vector<CaptureTarget>> get_all_targets();

// The display that holds the point (0, 0); fails with
// "Failed to get primary monitor".
Result<CaptureTarget> get_main_display();

}  // namespace orvex::grabkit
