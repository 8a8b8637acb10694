/*
 * Captures one camera as RGBA frames and opens it again when it falls silent. Starting a capture
 * finds the device, picks a format and starts the stream on the caller's thread, then hands the
 * running camera to a worker thread. The worker pulls native frames, converts them and offers them
 * to a channel whose receiving end goes to the CaptureHandle. The handle and the worker share the
 * stop and pause flags, and the worker lets go of a silent camera before it tries to open it
 * again.
 */
#include "media/capture/camera_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/camera_convert.hpp"
#include "media/capture/capture_wait.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

constexpr std::string_view kLogTarget = kCaptureLogTarget;

// GRAY is the one layout held back; choose_camera_format takes it only at exactly the requested
// size.
bool admitted(camera::PixelFormat format) { return format != camera::PixelFormat::GRAY; }

Result<camera::CameraDevice> find_device(camera::CameraLayer& layer, const CameraReference& reference) {
  auto devices = layer.video_capture_devices();
  if (!devices) return std::move(devices).error();
  if (const auto* index = std::get_if<std::uint32_t>(&reference)) {
    // A device without an index never equals the wanted number, so it can be reached only by name
    // or text id.
    for (auto& device : *devices)
      if (device.index == *index) return device;
    return fail(fmt::format("no camera with index {}", *index));
  }
  const std::string& name = std::get<std::string>(reference);
  // The first match in the layer's order wins when two cameras share a name. A string of digits is
  // compared as text, not turned into an index.
  for (auto& device : *devices)
    if (device.name == name || device.text_id == name) return device;
  return fail(fmt::format("no camera named \"{}\"", name));
}

}  // namespace

Result<OpenedCamera> open_camera_stream(camera::CameraLayer& layer, const CameraReference& reference,
                                        const CameraFormatRequest& request) {
  // No device node is known yet at this point, so the hint is built from an empty one; the later
  // failures pass the node found.
  auto device = find_device(layer, reference);
  if (!device)
    return fail(fmt::format("Camera::new failed for {}: {} — {}", describe_camera_reference(reference),
                            device.message(), camera::camera_access_hint({})));
  auto camera = layer.open(*device);
  if (!camera)
    return fail(fmt::format("Camera::new failed for {}: {} — {}", describe_camera_reference(reference),
                            camera.message(), camera::camera_access_hint(device->node)));
  auto format = choose_camera_format((*camera)->formats(), request);
  if (!format)
    return fail(fmt::format("Camera::new failed for {}: the camera offers no format in a layout that can be read — {}",
                            describe_camera_reference(reference), camera::camera_access_hint(device->node)));
  if (auto started = (*camera)->start_stream(*format); !started)
    return fail(fmt::format("camera.open_stream failed: {} — {}", started.message(),
                            camera::camera_access_hint(device->node)));
  // The stream is already running here, so whoever receives the OpenedCamera has to call
  // stop_stream when done with it.
  return OpenedCamera{std::move(*camera), *format};
}

namespace {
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
  // A zero on either side drops the whole hint: 1280x0 becomes a request without a size, which
  // selects the largest format.
  if (hint && hint->first != 0 && hint->second != 0) return {hint};
  return {};
}

std::optional<camera::CameraFormat> choose_camera_format(const std::vector<camera::CameraFormat>& formats,
                                                         const CameraFormatRequest& request) {
  std::optional<camera::CameraFormat> best;
  if (!request.size) {
    // The largest size in a layout that can be read, wider first.
    for (const auto& f : formats) {
      if (!admitted(f.format)) continue;
      // Width is compared before height, not area: 1280x720 beats 1024x1024 although it has fewer
      // pixels. The >= lets the later entry win when size and frame rate are equal.
      if (!best || f.width > best->width || (f.width == best->width && f.height > best->height) ||
          (f.width == best->width && f.height == best->height && f.frame_rate >= best->frame_rate))
        best = f;
    }
    return best;
  }
  const auto [width, height] = *request.size;
  // Subtracts the smaller side from the larger because the values are unsigned, and adds in 64
  // bits so the sum cannot wrap. For a request of 1280x720, 640x480 scores 640 + 240 = 880 and
  // beats 1920x1080 at 640 + 360 = 1000.
  auto distance = [&](const camera::CameraFormat& f) {
    return (f.width > width ? f.width - width : width - f.width) +
           std::uint64_t{f.height > height ? f.height - height : height - f.height};
  };
  for (const auto& f : formats) {
    const bool exact = f.width == width && f.height == height;
    // GRAY only where nothing else is offered at exactly the size asked for.
    if (!exact && !admitted(f.format)) continue;
    if (!best) {
      best = f;
      continue;
    }
    const std::uint64_t d = distance(f), best_d = distance(*best);
    const bool exact_best = best->width == width && best->height == height;
    // An exact size outranks every other test, so GRAY at 640x480 beats MJPEG at 800x600 when
    // 640x480 is asked for.
    if (exact != exact_best) {
      if (exact) best = f;
      continue;
    }
    // Only exact matches can differ here, since GRAY at other sizes was skipped above.
    if (exact && admitted(f.format) != admitted(best->format)) {
      if (admitted(f.format)) best = f;
      continue;
    }
    // Closest size; of two as close, the larger (scaled down rather than up).
    if (d != best_d) {
      if (d < best_d) best = f;
      continue;
    }
    const std::uint64_t area = std::uint64_t{f.width} * f.height, best_area = std::uint64_t{best->width} * best->height;
    if (area != best_area) {
      if (area > best_area) best = f;
      continue;
    }
    // Reached with equal distance and equal area, as for two exact matches of the same standing,
    // so the frame rate decides.
    if (f.frame_rate >= best->frame_rate) best = f;
  }
  return best;
}

namespace {

// Streams one opened camera until it is stopped or the receiver is gone
// (nothing), or until it has sent nothing for its allowed time (that time:
// it went away).
std::optional<std::chrono::milliseconds> stream_camera(camera::Camera& camera, FrameSender& frames,
                                                       const CaptureFlags& flags, const CameraWorkerTiming& timing,
                                                       std::uint32_t& decode_failures) {
  // The silence clock starts with the stream, so a camera that never sends a frame also runs out
  // of time.
  auto last_frame = std::chrono::steady_clock::now();
  bool had_frame = false;
  while (!flags.stopped()) {
    auto native = camera.next_frame(timing.frame_wait);
    if (!native) {
      // With the default timing this is 10 s before the first frame and 2 s after it. If each
      // request uses its full 500 ms, the fourth failure in a row comes at about 2045 ms, pauses
      // included, and ends the stream.
      const auto allowed = had_frame ? timing.gone_after : std::max(timing.gone_after, timing.first_frame_within);
      if (std::chrono::steady_clock::now() - last_frame >= allowed) return allowed;
      // Keeps a request that fails at once, without using its wait, from spinning the loop.
      std::this_thread::sleep_for(timing.failed_request_pause);
      continue;
    }
    // Set before the pause check and the decode, so paused or undecodable frames still count as a
    // sign of life and do not cause a reopen.
    last_frame = std::chrono::steady_clock::now();
    had_frame = true;
    // Paused: the frames are taken off the camera but not decoded.
    if (flags.is_paused()) continue;
    auto rgba = camera_frame_to_rgba(*native);
    if (!rgba) {
      ++decode_failures;
      if (decode_failures == 1 || decode_failures % 60 == 0)
        log::error(kLogTarget,
                   "Camera frame decode failed ({} consecutive): {}. Native format may be "
                   "unsupported — try a different camera resolution.",
                   decode_failures, rgba.message());
      continue;
    }
    decode_failures = 0;
    // The time stamp is taken after the conversion. The pixels are moved into a shared const
    // buffer, so copies of the frame can share them.
    CaptureFrame frame{std::chrono::steady_clock::now(),
                       std::make_shared<const std::vector<std::uint8_t>>(std::move(*rgba)), native->width,
                       native->height, false};
    // Only a closed channel ends the stream; after any other answer the loop goes on to the next
    // frame.
    if (frames.try_send(std::move(frame)) == OfferResult::closed) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

void camera_capture_worker(camera::CameraLayer& layer, FrameSender frames, CameraReference reference,
                           CaptureFlags flags, CaptureSizeHint hint, CameraWorkerTiming timing,
                           std::optional<OpenedCamera> opened) {
  const CameraFormatRequest request = camera_format_request(hint);
  // Kept outside the loop so that a run of decode failures goes on counting across a reopen; the
  // first decoded frame sets it back to zero.
  std::uint32_t decode_failures = 0;
  bool logged_failure = false;
  while (!flags.stopped() && !frames.is_closed()) {
    // Skipped on the first pass when the caller hands in a camera that is already streaming.
    if (!opened) {
      auto again = open_camera_stream(layer, reference, request);
      if (!again) {
        // Logged once per absence; tried again every retry period while the
        // source is needed (not paused).
        if (!logged_failure) log::warn(kLogTarget, again.message());
        logged_failure = true;
        if (!wait_unpaused_for(flags, timing.retry_period)) break;
        continue;
      }
      opened = std::move(*again);
      logged_failure = false;
      log::info(kLogTarget, "Camera stream opened for {}", describe_camera_reference(reference));
    }
    const auto silent_for = stream_camera(*opened->camera, frames, flags, timing, decode_failures);
    (void)opened->camera->stop_stream();
    // Destroys the camera before the next pass opens the device again, and leaves `opened` empty
    // to ask for that.
    opened.reset();
    // No value means a stop or a closed receiver, so there is nothing to reopen for.
    if (!silent_for) break;
    log::info(kLogTarget, "Camera {} sent nothing for {} ms; opening it again", describe_camera_reference(reference),
              silent_for->count());
  }
  // Still set only if the loop body never ran, because the stop flag was set or the receiver gone
  // before the first pass. The stream handed in must be stopped all the same.
  if (opened) (void)opened->camera->stop_stream();
}

Result<CaptureHandle> start_camera_worker(std::shared_ptr<camera::CameraLayer> layer, CameraReference reference,
                                          CaptureSizeHint hint, CameraWorkerTiming timing) {
  // Opened here, so that a camera that cannot open is the starting command's error.
  auto opened = open_camera_stream(*layer, reference, camera_format_request(hint));
  if (!opened) return std::move(opened).error();
  log::info(kLogTarget, "Camera stream opened for {} at {}x{} {} {} fps", describe_camera_reference(reference),
            opened->format.width, opened->format.height, camera::pixel_format_name(opened->format.format),
            opened->format.frame_rate);
  auto [tx, rx] = make_frame_channel();
  // Copies of the flags point to the same two atomics, which is how the handle reaches the running
  // worker.
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  // Held through a shared pointer so that this function can still reach the camera if the thread
  // does not start; the closure alone would take it away.
  auto camera = std::make_shared<std::optional<OpenedCamera>>(std::move(*opened));
  // The closure keeps the layer alive, as the worker holds only a reference to it.
  auto handle = CaptureHandle::start(std::move(rx), flags, "orvex-camera", 0,
                                     [layer = std::move(layer), tx = std::move(tx), reference = std::move(reference),
                                      flags, hint, timing, camera]() mutable {
                                       camera_capture_worker(*layer, std::move(tx), std::move(reference), flags, hint,
                                                             timing, std::move(*camera));
                                     });
  // No worker took over the running stream, so it is stopped here before the error is returned.
  if (!handle) {
    if (*camera) (void)(*camera)->camera->stop_stream();
    return fail("Failed to spawn camera capture worker: " + handle.message());
  }
  return handle;
}

Result<CaptureHandle> start_camera_capture(const SceneSource& source, const CaptureSizeHint& hint) {
  return start_camera_worker(camera::make_v4l2_camera_layer(), CameraSourceConfig::read(source.config).camera, hint);
}

}  // namespace orvex
