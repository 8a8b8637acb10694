// Capture target ids ("display:<n>", "window:<n>"), the enumeration of the
// machine's current targets and the target lists shown to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The target reference of a source's config: `targetId` when it is a string,
// else `captureTargetId` when that is one.
std::optional<std::string> capture_target_reference(const JsonValue& config);

// Every display and window, displays first; an empty list (and one warning)
// when the listing fails.
std::vector<grabkit::CaptureTarget> enumerate_capture_targets();

// The entries of one kind: displays with their monitor rectangle's size,
// windows with 0 x 0.
std::vector<CaptureTargetInfo> list_capture_targets(CaptureTargetKind kind);

}  // namespace orvex
