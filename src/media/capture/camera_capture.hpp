// Camera sources: which camera a source names, which of its formats to
// stream, and the worker that turns its frames into RGBA CaptureFrames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capture_handle.hpp"
#include "media/capture/capture_runtime.hpp"
#include "platform/v4l2/camera_layer.hpp"
#include "state/model.hpp"
#include "state/source_config.hpp"

namespace orvex {

// The camera reference as the log lines write it: Index(2), or
// String("USB \"Cam\"") with quotes and backslashes escaped.
std::string describe_camera_reference(const CameraReference& reference);

// What the camera is asked to stream: with a size, exactly that size at any
// layout; without, the largest size in an admitted layout (MJPEG, YUYV, NV12,
// RAWRGB, RAWBGR). In both the highest frame rate, ties to the one listed last.
struct CameraFormatRequest {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};
CameraFormatRequest camera_format_request(const CaptureSizeHint& hint);
std::optional<camera::CameraFormat> choose_camera_format(const std::vector<camera::CameraFormat>& formats,
                                                         const CameraFormatRequest& request);

struct CameraWorkerTiming {
  // How long one frame request may wait; a request that passes it counts as
  // a failed request, so a camera that stops sending never holds a stop up
  // for longer.
  std::chrono::milliseconds frame_wait{500};
  std::chrono::milliseconds failed_request_pause{15};
};

// Opens the camera, streams it and offers each frame as RGBA until the stop
// flag is set or the receiver is gone. Failures before the stream runs end
// the worker and reach only the log.
void camera_capture_worker(camera::CameraLayer& layer, FrameSender frames, CameraReference reference,
                           std::shared_ptr<std::atomic<bool>> stop, CaptureSizeHint hint,
                           CameraWorkerTiming timing = {});

// Starts the worker on a blocking thread over `layer`.
Result<CaptureHandle> start_camera_worker(std::shared_ptr<camera::CameraLayer> layer, CameraReference reference,
                                          CaptureSizeHint hint, CameraWorkerTiming timing = {});

// The camera source's capture over the machine's V4L2 devices.
Result<CaptureHandle> start_camera_capture(const SceneSource& source, const CaptureSizeHint& hint);

}  // namespace orvex
