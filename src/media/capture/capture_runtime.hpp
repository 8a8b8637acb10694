// The one entry that starts a capture for a screen, window, game or camera
// source: the source's runtime setting picks the direct capture or the
// compatibility capture (auto: the direct one when the system offers it);
// cameras go to the camera worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "media/capture/capture_handle.hpp"
#include "state/model.hpp"

namespace orvex {

enum class CaptureRuntime { automatic, compatibility, direct };

// The requested capture size (width, height); only cameras use it.
using CaptureSizeHint = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The runtime named by `text` (ASCII letters lower-cased, nothing trimmed),
// or the error "Unsupported X11 capture runtime '<text>'. Use 'auto',
// 'compatibility', or 'wgc'.".
Result<CaptureRuntime> parse_capture_runtime(std::string_view text);

// What a start of each back end does; tests put their own in place.
struct CaptureStarters {
  Result<CaptureHandle> (*direct)(const SceneSource&);
  Result<CaptureHandle> (*compatibility)(const SceneSource&);
  Result<bool> (*direct_available)();
  Result<CaptureHandle> (*camera)(const SceneSource&, const CaptureSizeHint&);

  static CaptureStarters system();
};

Result<CaptureHandle> start_capture_runtime(const SceneSource& source, const CaptureSizeHint& size_hint,
                                            const CaptureStarters& starters = CaptureStarters::system());

}  // namespace orvex
