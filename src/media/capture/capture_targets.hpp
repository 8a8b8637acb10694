// Capture target ids ("display:<n>", "window:<n>"), the enumeration of the
// machine's current targets and the target lists shown to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "grabkit/targets.hpp"
#include "media/capture/capture_target_info.hpp"
#include "state/model.hpp"

namespace orvex {

enum class CaptureTargetKind { display, window };

struct ParsedCaptureTargetId {
  CaptureTargetKind kind;
  std::uint32_t id;
  bool operator==(const ParsedCaptureTargetId&) const = default;
};

// "display:<n>" or "window:<n>": lower-case prefix, an optional "+", one or
// more digits (leading zeros allowed), at most 4294967295. Anything else: nothing.
std::optional<ParsedCaptureTargetId> parse_capture_target_id(std::string_view text);

// Every display and window, displays first; an empty list (and one warning)
// when the listing fails.
std::vector<grabkit::CaptureTarget> enumerate_capture_targets();

// The picture size of a listed target ("display:<n>" or "window:<n>"): the
// monitor's, or the window's rectangle; 0 x 0 when it is gone or unreadable.
std::pair<std::uint32_t, std::uint32_t> capture_target_size(const std::string& target_id);

// What becomes of a source whose target id names no listed target.
enum class GoneTarget {
  fail,       // the start fails, so that the source never goes live with some other window
  fall_back,  // the first target of the source's kind is taken, with a warning
};

// The target a desktop capture source goes live with, from a fresh
// enumeration: the one its config's reference names when that is a target id,
// else the first display (screen sources) or the first window (the others);
// nothing when there is none of that kind. A named target that is gone fails
// ("Capture target '<id>' is no longer available for '<name>'. ...") or falls
// back by kind, as `gone` says.
Result<std::optional<grabkit::CaptureTarget>> choose_capture_target(const SceneSource& source,
                                                                    GoneTarget gone = GoneTarget::fail);

// The target a capture of `lost` takes up again once it is listed anew: the
// same display (by its handle); for a window the same window with the same
// title, else the first window with that title (a window opened again gets
// another id). Nothing while none is listed.
std::optional<grabkit::CaptureTarget> find_target_again(const grabkit::CaptureTarget& lost);

// The entries of one kind: displays with their monitor rectangle's size,
// windows with 0 x 0.
std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind);

}  // namespace orvex
