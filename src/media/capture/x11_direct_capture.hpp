// The direct screen and window capture: one capture thread per source that
// grabs the display or window and offers its frames on the source's channel: an opaque
// grab packed as B, G, R in its own byte order, one with alpha as RGBA.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capture_handle.hpp"
#include "state/model.hpp"

namespace orvex {

// The X extensions the direct capture needs that the display lacks (none:
// it can run); an error reads "Failed to query X11 capture availability:
// <why>". Asks afresh on every call.
Result<std::vector<std::string>> query_missing_capture_extensions();
// Whether none is missing (the same error).
Result<bool> query_direct_capture_availability();

// Resolves the source's target, makes the capture item and starts the capture
// thread "orvex-x11:<name>" (2 MiB stack; the name cut to 15 bytes), which grabs at the rate of the
// config's "fps" (ScreenCaptureConfig: 30 when absent).
// Succeeds once the thread runs; its own set-up failures reach only the log.
Result<CaptureHandle> start_direct_capture(const SceneSource& source);

// The kind as the error texts write it: "Screen", "Window", "Game", "Camera",
// "Image", "Browser", "AudioInput", "Text".
const char* source_kind_title(SourceKind kind);

}  // namespace orvex
