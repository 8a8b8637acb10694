// Camera sources: which camera a source names, which of its formats to
// stream, and the worker that turns its frames into RGBA CaptureFrames.
//
// The worker runs on the thread "orvex-camera", owned by its CaptureHandle.
// start_camera_worker opens the camera and starts its stream before it
// answers, so a camera that cannot open is the starting command's error,
// with camera_access_hint (the device node, its group, the v4l2-ctl lines).
// Each frame request waits at most 500 ms; a camera that sends nothing for
// 2 s is closed and opened again every 2 s while not paused (unplugged and
// plugged back in); paused, frames are taken off the camera but not decoded;
// decode failures are logged at the first and every 60th in a row.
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
#include "media/capture/capture_wait.hpp"
#include "platform/v4l2/camera_layer.hpp"
#include "state/model.hpp"
#include "state/source_config.hpp"

namespace orvex {

// The camera reference as the log lines write it: Index(2), or
// String("USB \"Cam\"") with quotes and backslashes escaped.
std::string describe_camera_reference(const CameraReference& reference);

// What the camera is asked to stream. With a size: exactly that size when
// the camera offers it (any layout, GRAY last), else the closest size (the
// sum of the width and height differences; of two as close, the larger) in
// an admitted layout (MJPEG, YUYV, NV12, RAWRGB, RAWBGR); the feeder scales
// it to the source's place. Without: the largest size in an admitted
// layout. In both the highest frame rate, ties to the one listed last.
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
  // A camera that sends nothing for this long has gone away (unplugged):
  // it is closed and opened again every `retry_period` while not paused.
  std::chrono::milliseconds gone_after{2000};
  std::chrono::milliseconds retry_period{2000};
  // A camera just opened is given longer for its first frame: some take
  // seconds to start streaming, and a busy machine delays it further, so the
  // short `gone_after` would close and open it again in a loop.
  std::chrono::milliseconds first_frame_within{10000};
};

struct OpenedCamera {
  std::unique_ptr<camera::Camera> camera;
  camera::CameraFormat format;
};

// Finds the camera, opens it, chooses its format and starts its stream. The
// error names the Linux places to check (the device node, its group, the
// v4l2 tools): "Camera::new failed for Index(0): no camera with index 0 — ..."
// or "camera.open_stream failed: <reason> — ...".
Result<OpenedCamera> open_camera_stream(camera::CameraLayer& layer, const CameraReference& reference,
                                        const CameraFormatRequest& request);

// Streams the camera (`opened`, else opened here) and offers each frame as
// RGBA until the stop flag is set or the receiver is gone. While paused the
// frames are not decoded. A camera that cannot be opened, or that stops
// sending, is opened again every retry period while not paused.
void camera_capture_worker(camera::CameraLayer& layer, FrameSender frames, CameraReference reference,
                           CaptureFlags flags, CaptureSizeHint hint, CameraWorkerTiming timing = {},
                           std::optional<OpenedCamera> opened = std::nullopt);

// Opens the camera (its failure is the answer) and starts the worker on a
// blocking thread over `layer`.
Result<CaptureHandle> start_camera_worker(std::shared_ptr<camera::CameraLayer> layer, CameraReference reference,
                                          CaptureSizeHint hint, CameraWorkerTiming timing = {});

// The camera source's capture over the machine's V4L2 devices.
Result<CaptureHandle> start_camera_capture(const SceneSource& source, const CaptureSizeHint& hint);

}  // namespace orvex
