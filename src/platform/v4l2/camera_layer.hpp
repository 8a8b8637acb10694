// The camera layer: the machine's video capture devices with their names and
// the frame sizes they offer, and a stream of native frames from one of them.
// The V4L2 implementation reads /dev/video*; tests may put their own layer in
// its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace orvex::camera {

struct CameraDevice {
  std::optional<std::uint32_t> index;  // position in the layer's list, when the layer numbers its devices
  std::string text_id;                 // the layer's own id, used when there is no index
  std::string name;                    // human-readable name
  std::filesystem::path node;          // the device node to open ("/dev/video0")
  // Discrete frame sizes the device offers, largest first; empty when unknown.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> frame_sizes;
};

// The pixel layouts a camera may deliver.
enum class PixelFormat { MJPEG, YUYV, NV12, GRAY, RAWRGB, RAWBGR };
const char* pixel_format_name(PixelFormat format);  // "MJPEG", "YUYV", ...

// One way the camera can stream: a resolution, a frame rate and a layout.
struct CameraFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double frame_rate = 0;  // frames per second
  PixelFormat format = PixelFormat::MJPEG;
  bool operator==(const CameraFormat&) const = default;
};

// One frame as the camera delivered it. Rows are packed (no padding beyond
// the layout's own row length); MJPEG holds one JPEG image.
struct NativeFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::MJPEG;
  std::vector<std::uint8_t> bytes;
};

// An opened camera, used from one thread. Released by its destructor, which
// also stops a running stream.
class Camera {
 public:
  virtual ~Camera() = default;
  // Every format the camera lists, in the device's order.
  virtual const std::vector<CameraFormat>& formats() const = 0;
  // Applies one of formats() and starts streaming it.
  virtual Result<void> start_stream(const CameraFormat& format) = 0;
  // The next frame, waiting at most `limit`; a camera that sends nothing
  // within it answers an error.
  virtual Result<NativeFrame> next_frame(std::chrono::milliseconds limit) = 0;
  virtual Result<void> stop_stream() = 0;
};

class CameraLayer {
 public:
  virtual ~CameraLayer() = default;
  virtual Result<std::vector<CameraDevice>> video_capture_devices() = 0;
  // Opens a device of video_capture_devices() and reads its formats.
  virtual Result<std::unique_ptr<Camera>> open(const CameraDevice& device) = 0;
};

// What a user can check when a camera cannot be opened or streamed: its
// device node, the group that may open it (read from the node) and the v4l2
// tools, e.g. "check that /dev/video0 exists and that this user is in its
// group 'video' (ls -l /dev/video0; v4l2-ctl -d /dev/video0 --list-formats-ext)".
// Without a node: where cameras are listed ("v4l2-ctl --list-devices").
std::string camera_access_hint(const std::filesystem::path& node);

// The V4L2 capture devices under `device_dir` ("video<N>" nodes that answer
// VIDIOC_QUERYCAP with video capture), numbered in the order of N.
std::shared_ptr<CameraLayer> make_v4l2_camera_layer(std::filesystem::path device_dir = "/dev");

}  // namespace orvex::camera
