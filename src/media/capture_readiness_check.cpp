/*
 * Counts the capture targets by kind and turns the two counts and one support answer into a screen
 * record and a window/game record. check_capture_readiness gathers these facts through the
 * callbacks of ReadinessSources, and capture_readiness_from builds the records from its arguments
 * alone. Readiness follows from the counts; the support answer changes only the wording.
 */
#include "media/capture_readiness_check.hpp"

#include <fmt/format.h>

#include <limits>

#include "media/capture/capture_targets.hpp"
#include "media/capture/x11_direct_capture.hpp"

namespace orvex {
namespace {

// Clamps instead of wrapping: with a 64-bit size_t, a plain cast would turn 4294967296 into 0.
std::uint32_t saturated(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

ReadinessSources ReadinessSources::system() {
  return ReadinessSources{[] { return enumerate_capture_targets(); }, [] { return query_wgc_availability(); }};
}

// The error case is tested first because the bool can be read only when the query succeeded.
std::string capture_support_sentence(const Result<bool>& supported) {
  if (!supported) return fmt::format("Windows Graphics Capture availability check failed: {}", supported.message());
  return *supported ? "Windows Graphics Capture API is available."
                    : "Windows Graphics Capture is not available (requires Windows 10 1903+).";
}

std::pair<CaptureReadiness, CaptureReadiness> capture_readiness_from(std::size_t displays, std::size_t windows,
                                                                     const Result<bool>& supported) {
  const std::string sentence = capture_support_sentence(supported);
  CaptureReadiness screen;
  screen.permission_required = false;
  screen.permission_granted = true;
  if (displays > 0) {
    screen.ready = true;
    screen.targets_detected = saturated(displays);
    screen.summary = fmt::format("Screen capture ready. {}", sentence);
  } else {
    // `ready` and `targets_detected` keep their defaults, false and 0, and the support sentence
    // closes the list of blockers.
    screen.summary = "No capturable displays detected.";
    screen.blockers = {"No displays were detected by the capture runtime.",
                       "Validate capture on a physical desktop session, not a minimized or remote desktop.", sentence};
  }
  CaptureReadiness window;
  window.permission_required = false;
  window.permission_granted = true;
  // Judged apart from the screens: 0 displays and 3 windows give a blocked screen record and a
  // ready window record with 3 targets.
  if (windows > 0) {
    window.ready = true;
    window.targets_detected = saturated(windows);
    window.summary = fmt::format(
        "Window/game capture ready. {} Game capture uses the same target list. Windows Graphics Capture supports "
        "GPU-accelerated games.",
        sentence);
  } else {
    window.summary = "No capturable windows detected.";
    window.blockers = {"No windows were detected by the capture runtime.",
                       "Open the window or game you want to capture before adding a source.",
                       "Game capture uses the same target list. Windows Graphics Capture supports GPU-accelerated "
                       "games.",
                       sentence};
  }
  return {std::move(screen), std::move(window)};
}

std::pair<CaptureReadiness, CaptureReadiness> check_capture_readiness(const ReadinessSources& sources) {
  std::size_t displays = 0, windows = 0;
  for (const auto& target : sources.enumerate_targets()) {
    // Every kind other than Display counts as a window. An empty list leaves both counts at 0,
    // which yields two records with blockers, not an error.
    if (target.kind == grabkit::TargetKind::Display)
      ++displays;
    else
      ++windows;
  }
  return capture_readiness_from(displays, windows, sources.support_query());
}

}  // namespace orvex
