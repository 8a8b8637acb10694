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
#include "media/capture/capture_readiness.hpp"

namespace orvex {

// The capture support answer: the missing X extensions, or the failed question's text.
using CaptureSupport = Result<std::vector<std::string>>;

// Where the check gets its facts; tests put their own in place.
struct ReadinessSources {
  // Every capture target of the host (an empty list when the enumeration failed).
  std::function<std::vector<grabkit::CaptureTarget>()> enumerate_targets;
  // The X extensions the capture needs that the display lacks (none: supported);
  // an error text when the question failed.
  std::function<CaptureSupport()> support_query;

  // enumerate_capture_targets and the X display's extension check.
  static ReadinessSources system();
};

// The sentence on capture support used in both records:
//   "X11 capture (XShm, Composite, RandR) is available."
//   "X11 capture is not available (requires the X extension MIT-SHM)."
//   "X11 capture availability check failed: <the question's error>"
std::string capture_support_sentence(const CaptureSupport& support);

// The (screen, window) records for the given target counts.
std::pair<CaptureReadiness, CaptureReadiness> capture_readiness_from(std::size_t displays, std::size_t windows,
                                                                     const CaptureSupport& support);

// Enumerates once, asks the support query once, and builds both records. Never fails.
std::pair<CaptureReadiness, CaptureReadiness> check_capture_readiness(
    const ReadinessSources& sources = ReadinessSources::system());

}  // namespace orvex
