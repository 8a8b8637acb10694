#include "media/capture/camera_listing.hpp"

#include <string>

namespace orvex {

Result<std::vector<CameraInfo>> list_cameras(camera::CameraLayer& layer) {
  auto devices = layer.video_capture_devices();
  if (!devices) devices = layer.video_capture_devices();
  if (!devices) return std::move(devices).error();
  std::vector<CameraInfo> cameras;
  cameras.reserve(devices->size());
  for (const auto& device : *devices) {
    CameraInfo info;
    info.id = device.index ? std::to_string(*device.index) : device.text_id;
    info.name = device.name;
    // The page offers the same three sizes for every camera, whatever the
    // device reports; capture asks the device for the nearest it has.
    info.resolutions = kDefaultCameraResolutions;
    cameras.push_back(std::move(info));
  }
  return cameras;
}

Result<std::vector<CameraInfo>> list_cameras() {
  auto layer = camera::make_v4l2_camera_layer();
  return list_cameras(*layer);
}

}  // namespace orvex
