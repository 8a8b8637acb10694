// The camera list shown to the page.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "media/capture/camera_info.hpp"
#include "platform/v4l2/camera_layer.hpp"

namespace orvex {

// The sizes listed for a camera whose layer does not tell its own.
inline const std::vector<std::pair<std::uint32_t, std::uint32_t>> kDefaultCameraResolutions = {
    {1920, 1080}, {1280, 720}, {640, 480}};

// Asks the layer for its devices, once more at once when that fails; a second
// failure is the layer's error text. Each device becomes a CameraInfo in the
// layer's order: id its index in decimal (or its text id), its name, and the
// frame sizes it offers (the three default sizes when it tells none).
Result<std::vector<CameraInfo>> list_cameras(camera::CameraLayer& layer);
Result<std::vector<CameraInfo>> list_cameras();

}  // namespace orvex
