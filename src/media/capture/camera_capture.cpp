#include "media/capture/camera_capture.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/camera_convert.hpp"

namespace orvex {
namespace {

constexpr std::string_view kLogTarget = "orvex::media::capture";

bool admitted(camera::PixelFormat format) { return format != camera::PixelFormat::GRAY; }

Result<camera::CameraDevice> find_device(camera::CameraLayer& layer, const CameraReference& reference) {
  auto devices = layer.video_capture_devices();
  if (!devices) return std::move(devices).error();
  if (const auto* index = std::get_if<std::uint32_t>(&reference)) {
    for (auto& device : *devices)
      if (device.index == *index) return device;
    return fail(fmt::format("no camera with index {}", *index));
  }
  const std::string& name = std::get<std::string>(reference);
  for (auto& device : *devices)
    if (device.name == name || device.text_id == name) return device;
  return fail(fmt::format("no camera named \"{}\"", name));
}

struct OpenedCamera {
  std::unique_ptr<camera::Camera> camera;
  camera::CameraFormat format;
};

Result<OpenedCamera> open_camera(camera::CameraLayer& layer, const CameraReference& reference,
                                 const CameraFormatRequest& request) {
  auto device = find_device(layer, reference);
  if (!device) return std::move(device).error();
  auto camera = layer.open(*device);
  if (!camera) return std::move(camera).error();
  auto format = choose_camera_format((*camera)->formats(), request);
  if (!format) {
    if (request.size)
      return fail(fmt::format("the camera offers no format at {}x{}", request.size->first, request.size->second));
    return fail("the camera offers no format in a layout that can be read");
  }
  return OpenedCamera{std::move(*camera), *format};
}

}  // namespace

std::string describe_camera_reference(const CameraReference& reference) {
  if (const auto* index = std::get_if<std::uint32_t>(&reference)) return fmt::format("Index({})", *index);
  std::string out = "String(\"";
  for (char c : std::get<std::string>(reference)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

CameraFormatRequest camera_format_request(const CaptureSizeHint& hint) {
  if (hint && hint->first != 0 && hint->second != 0) return {hint};
  return {};
}

std::optional<camera::CameraFormat> choose_camera_format(const std::vector<camera::CameraFormat>& formats,
                                                         const CameraFormatRequest& request) {
  std::uint32_t width = 0, height = 0;
  if (request.size) {
    std::tie(width, height) = *request.size;
  } else {
    bool any = false;
    for (const auto& f : formats) {
      if (!any || f.width > width || (f.width == width && f.height > height)) width = f.width, height = f.height;
      any = true;
    }
    if (!any) return std::nullopt;
  }
  std::optional<camera::CameraFormat> best;
  for (const auto& f : formats) {
    if (f.width != width || f.height != height) continue;
    if (!request.size && !admitted(f.format)) continue;
    if (!best || f.frame_rate >= best->frame_rate) best = f;
  }
  return best;
}

void camera_capture_worker(camera::CameraLayer& layer, FrameSender frames, CameraReference reference,
                           std::shared_ptr<std::atomic<bool>> stop, CaptureSizeHint hint, CameraWorkerTiming timing) {
  auto opened = open_camera(layer, reference, camera_format_request(hint));
  if (!opened) {
    log::error(kLogTarget,
               fmt::format("Camera::new failed for {}: {}", describe_camera_reference(reference), opened.message()));
    return;
  }
  camera::Camera& camera = *opened->camera;
  if (auto started = camera.start_stream(opened->format); !started) {
    log::error(kLogTarget, fmt::format("camera.open_stream failed: {} — macOS: check System Settings > Privacy > "
                                       "Camera; Windows: check Privacy > Camera in Settings",
                                       started.message()));
    return;
  }
  log::info(kLogTarget, fmt::format("Camera stream opened for {}", describe_camera_reference(reference)));

  std::uint32_t failures = 0;
  while (!stop->load()) {
    auto native = camera.next_frame(timing.frame_wait);
    if (!native) {
      std::this_thread::sleep_for(timing.failed_request_pause);
      continue;
    }
    auto rgba = camera_frame_to_rgba(*native);
    if (!rgba) {
      ++failures;
      if (failures == 1 || failures % 60 == 0)
        log::error(kLogTarget, fmt::format("Camera frame decode failed ({} consecutive): {}. Native format may be "
                                           "unsupported — try a different camera resolution.",
                                           failures, rgba.message()));
      continue;
    }
    failures = 0;
    CaptureFrame frame{std::chrono::steady_clock::now(),
                       std::make_shared<const std::vector<std::uint8_t>>(std::move(*rgba)), native->width,
                       native->height, false};
    if (frames.try_send(std::move(frame)) == OfferResult::closed) break;
  }
  (void)camera.stop_stream();
}

Result<CaptureHandle> start_camera_worker(std::shared_ptr<camera::CameraLayer> layer, CameraReference reference,
                                          CaptureSizeHint hint, CameraWorkerTiming timing) {
  auto [tx, rx] = make_frame_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = run_blocking("", 0, [layer = std::move(layer), tx = std::move(tx), reference = std::move(reference),
                                   stop, hint, timing]() mutable {
    camera_capture_worker(*layer, std::move(tx), std::move(reference), stop, hint, timing);
  });
  if (!task) return fail("Failed to spawn camera capture worker: " + task.message());
  return CaptureHandle(std::move(rx), std::move(stop), std::move(*task));
}

Result<CaptureHandle> start_camera_capture(const SceneSource& source, const CaptureSizeHint& hint) {
  return start_camera_worker(camera::make_v4l2_camera_layer(), CameraSourceConfig::read(source.config).camera, hint);
}

}  // namespace orvex
