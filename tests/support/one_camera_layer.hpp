// The camera tests' camera layer: one camera, index 0 "video0", listed while
// the test says it is there; each open makes the camera the test gives (a
// scripted one, or one fed by an ffmpeg child). Fakes only the device: the
// camera worker above it is the real one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/v4l2/camera_layer.hpp"

namespace orvex::test {

class OneCameraLayer final : public camera::CameraLayer {
 public:
  using OpenCamera = std::function<std::unique_ptr<camera::Camera>()>;
  // `listed`: whether the camera is there now (always, when not given).
  OneCameraLayer(std::string name, std::string node, OpenCamera open_camera, std::function<bool()> listed = {})
      : device_{0, "video0", std::move(name), std::move(node), {}},
        open_camera_(std::move(open_camera)),
        listed_(std::move(listed)) {}

  Result<std::vector<camera::CameraDevice>> video_capture_devices() override {
    if (listed_ && !listed_()) return std::vector<camera::CameraDevice>{};
    return std::vector<camera::CameraDevice>{device_};
  }
  Result<std::unique_ptr<camera::Camera>> open(const camera::CameraDevice&) override { return open_camera_(); }

 private:
  camera::CameraDevice device_;
  OpenCamera open_camera_;
  std::function<bool()> listed_;
};

}  // namespace orvex::test
