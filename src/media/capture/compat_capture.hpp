// The compatibility screen capture: a screen, window or game source captured
// through the grabkit screen-capture library on a blocking worker.
//
// The worker is the thread "orvex-grab", owned by its CaptureHandle. grabkit
// copies each picture into a buffer of the capture's grabkit::FrameBufferPool,
// to which it goes back when its last reader drops it, so each picture is read
// once: an opaque one packed as B, G, R in its own byte order on the way
// (FrameType::BGR, handed on as FramePixels::bgr), one with alpha converted
// to RGBA. A target that goes
// away is looked for again every 2 s while the capture is not paused; paused,
// the capturer is stopped. A target id that names no listed target falls
// back to the first target of the source's kind, with a warning.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "grabkit/frame.hpp"
#include "grabkit/frame_buffer_pool.hpp"
#include "grabkit/targets.hpp"
#include "media/capture/capture_handle.hpp"
#include "media/capture/capture_wait.hpp"
#include "state/model.hpp"

namespace orvex {

// Picks the target from the source's config and starts the worker.
Result<CaptureHandle> start_compat_capture(const SceneSource& source);

// Builds and runs a capturer until the stop flag is set, the channel loses
// its receiver, or the capturer cannot be built or started. While paused no
// capturer runs; a target that goes away is looked for again (every 2 s,
// while not paused) and captured once it is back.
void screen_capture_worker(std::optional<grabkit::CaptureTarget> target, FrameSender frames, std::string source_name,
                           CaptureFlags flags, std::uint32_t fps);

// B, G, R, X bytes into an opaque RGBA frame of width x height (each at least
// 1). A buffer converted in place goes back to `buffers`, if given, once the
// frame's last reader drops it.
CaptureFrame bgrx_to_rgba_frame(std::int32_t width, std::int32_t height, std::vector<std::uint8_t> bytes,
                                const std::shared_ptr<grabkit::FrameBufferPool>& buffers = nullptr);

// Any picture of the library as a CaptureFrame: RGBA of exactly
// width x height x 4 bytes, a packed B, G, R picture of exactly
// width x height x 3 bytes as it is (FramePixels::bgr; one of another length
// as RGBA), or the YUV planes, flagged; a buffer of the library handed on or
// converted in place goes back to `buffers` as above.
CaptureFrame to_capture_frame(grabkit::VideoFrame frame,
                              const std::shared_ptr<grabkit::FrameBufferPool>& buffers = nullptr);

}  // namespace orvex
