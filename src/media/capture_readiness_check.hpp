// The readiness checklist for screen capture and for window/game capture,
// built from the capture targets found and the capture support answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "grabkit/targets.hpp"
#include "media/capture_readiness.hpp"

namespace orvex {

// Where the check gets its facts; tests put their own in place.
struct ReadinessSources {
  // Every capture target of the host (an empty list when the enumeration failed).
  std::function<std::vector<grabkit::CaptureTarget>()> enumerate_targets;
  // Whether the direct capture is supported; an error text when the question failed.
  std::function<Result<bool>()> support_query;

  // enumerate_capture_targets and the X display's extension check.
  static ReadinessSources system();
};

// The sentence on capture support used in both records.
std::string capture_support_sentence(const Result<bool>& supported);

// The (screen, window) records for the given target counts.
std::pair<CaptureReadiness, CaptureReadiness> capture_readiness_from(std::size_t displays, std::size_t windows,
                                                                     const Result<bool>& supported);

// Enumerates once, asks the support query once, and builds both records. Never fails.
std::pair<CaptureReadiness, CaptureReadiness> check_capture_readiness(
    const ReadinessSources& sources = ReadinessSources::system());

}  // namespace orvex
