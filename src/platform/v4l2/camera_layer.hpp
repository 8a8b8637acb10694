// The camera layer: the machine's video capture devices with their names and
// the frame sizes they offer. The V4L2 implementation reads /dev/video*;
// tests may put their own layer in its place.
#pragma once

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

class CameraLayer {
 public:
  virtual ~CameraLayer() = default;
  virtual Result<std::vector<CameraDevice>> video_capture_devices() = 0;
};

// The V4L2 capture devices under `device_dir` ("video<N>" nodes that answer
// VIDIOC_QUERYCAP with video capture), numbered in the order of N.
std::shared_ptr<CameraLayer> make_v4l2_camera_layer(std::filesystem::path device_dir = "/dev");

}  // namespace orvex::camera
