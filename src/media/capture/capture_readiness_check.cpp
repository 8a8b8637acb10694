/*
 * Judges whether screens, and windows together with games, can be captured, and words the result
 * as two records. check_capture_readiness gathers the facts: target counts by kind and the support
 * answer. capture_readiness_from turns them into records without asking the system anything. A
 * record is ready when at least one target of its kind exists and the support answer is a
 * successful, empty list of missing extensions.
 */
#include "media/capture/capture_readiness_check.hpp"

#include <fmt/format.h>

#include <limits>

#include "media/capture/capture_targets.hpp"
#include "media/capture/x11_direct_capture.hpp"

namespace orvex {
namespace {

constexpr const char* kGameSentence =
    "Game capture uses the same target list. X11 capture grabs GPU-accelerated games through Composite.";

// Clamps instead of wrapping: where size_t has 64 bits, a plain cast would turn 4294967296 into 0,
// which reads as no targets; here it gives 4294967295.
std::uint32_t saturated(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

ReadinessSources ReadinessSources::system() {
  return ReadinessSources{[] { return enumerate_capture_targets(); }, [] { return query_missing_capture_extensions(); }};
}

std::string capture_support_sentence(const CaptureSupport& support) {
  // The failed question is told apart first, because the list may be read only when there is one.
  if (!support) return fmt::format("X11 capture availability check failed: {}", support.message());
  const std::vector<std::string>& missing = *support;
  if (missing.empty()) return "X11 capture (XShm, Composite, RandR) is available.";
  std::string names = missing.front();
  // The last name is joined with " and ", those before it with a comma. For A, B, C: i = 1 adds ",
  // B", i = 2 adds " and C", giving "A, B and C"; two names give "A and B".
  for (std::size_t i = 1; i < missing.size(); ++i) names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
  return fmt::format("X11 capture is not available (requires the X {} {}).",
                     missing.size() == 1 ? "extension" : "extensions", names);
}

std::pair<CaptureReadiness, CaptureReadiness> capture_readiness_from(std::size_t displays, std::size_t windows,
                                                                     const CaptureSupport& support) {
  const std::string sentence = capture_support_sentence(support);
  // Every capture path here (the direct one and grabkit) needs the same
  // extensions: without them nothing can be captured, whatever is listed.
  const bool capturable = support.ok() && support->empty();
  CaptureReadiness screen;
  screen.permission_required = false;
  screen.permission_granted = true;
  // Having no target outranks the support answer: ready and targets_detected keep their defaults
  // of false and 0, and the support sentence is listed last among the blockers even when it says
  // that capture is available.
  if (displays > 0) {
    screen.ready = capturable;
    screen.targets_detected = saturated(displays);
    screen.summary = fmt::format("Screen capture {}. {}", capturable ? "ready" : "unavailable", sentence);
    if (!capturable) screen.blockers = {sentence};
  } else {
    screen.summary = "No capturable displays detected.";
    screen.blockers = {"No displays were detected by the capture runtime.",
                       "Validate capture on a physical desktop session, not a minimized or remote desktop.", sentence};
  }
  CaptureReadiness window;
  window.permission_required = false;
  window.permission_granted = true;
  if (windows > 0) {
    window.ready = capturable;
    window.targets_detected = saturated(windows);
    window.summary = fmt::format("Window/game capture {}. {} {}", capturable ? "ready" : "unavailable", sentence,
                                 kGameSentence);
    if (!capturable) window.blockers = {sentence};
  } else {
    window.summary = "No capturable windows detected.";
    window.blockers = {"No windows were detected by the capture runtime.",
                       "Open the window or game you want to capture before adding a source.",
                       kGameSentence, sentence};
  }
  return {std::move(screen), std::move(window)};
}

std::pair<CaptureReadiness, CaptureReadiness> check_capture_readiness(const ReadinessSources& sources) {
  std::size_t displays = 0, windows = 0;
  // A failed enumeration arrives as an empty list, so both counts stay 0 and both records report
  // that nothing was detected.
  for (const auto& target : sources.enumerate_targets()) {
    if (target.kind == grabkit::TargetKind::Display)
      ++displays;
    else
      ++windows;
  }
  return capture_readiness_from(displays, windows, sources.support_query());
}

}  // namespace orvex
