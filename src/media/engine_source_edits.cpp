// The engine's side of the source commands: starting and ending what runs
// for a source, and carrying the commands' edits into the pipeline's copies.
#include <fmt/format.h>

#include "base/log.hpp"
#include "media/capture/retrying_capture.hpp"
#include "media/media_engine.hpp"
#include "state/source_config.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kMediaLogTarget;

// The kinds started through start_source_capture. Pages have a start of their own, and the
// remaining kinds run no frame capture.
bool is_capture_source(SourceKind kind) {
  return kind == SourceKind::screen || kind == SourceKind::window || kind == SourceKind::game ||
         kind == SourceKind::camera;
}

}  // namespace

// Returns nullopt on success. The failure's flag is false when the capture could not start and
// true when it started but gave no frame receiver. Both failures return before the pipeline or
// captures_ is touched, so a capture already kept under the id goes on.
std::optional<MediaEngine::CaptureStartFailure> MediaEngine::start_source_capture(const SceneSource& source,
                                                                                 bool keep_trying) {
  // Every start, a restart included, grabs at the config's "fps" or else the output rate.
  CaptureStart start = [backend = capture_backend_, started = at_output_rate(source), size = requested_capture_size()] {
    // Works on copies, since start_retrying_capture takes the closure over and it must not refer
    // to `source`. Rate and size are worked out once, so a repeated call asks for the same ones.
    return backend->start_capture_runtime(started, size);
  };
  // Without keep_trying the start is tried once, right here, and its error goes to the caller.
  auto handle = keep_trying ? start_retrying_capture(std::move(start), source.name) : start();
  if (!handle) return CaptureStartFailure{false, handle.message()};
  auto receiver = handle->take_frame_receiver();
  if (!receiver) {
    handle->stop();
    return CaptureStartFailure{true, receiver.message()};
  }
  // The new frames are attached before keep_capture, which stops the capture this one replaces and
  // waits for its worker.
  pipeline_->attach_frame_receiver(source.id, std::move(*receiver));
  captures_.keep_capture(source.id, std::move(*handle));
  return std::nullopt;
}

// Follows the same order as start_source_capture: a failed start changes nothing, and the new
// frames are attached before the old page capture is stopped.
Result<void> MediaEngine::start_source_page_capture(const SceneSource& source) {
  const BrowserSourceConfig config = BrowserSourceConfig::read(source.config);
  auto started = capture_backend_->start_browser_capture(config.url, config.width, config.height, config.fps);
  if (!started) return std::move(started).error();
  pipeline_->attach_frame_receiver(source.id, std::move(started->frames));
  captures_.keep_browser_capture(source.id, std::move(started->capture));
  return success();
}

// What a failed start means depends on the kind: a screen, window, game or camera source is
// refused before the pipeline learns of it, while a page source is added anyway with a warning.
// Audio inputs only get a meter and never reach the pipeline here; images and texts only reach the
// pipeline.
Result<void> MediaEngine::add_source(const std::string& scene_id, const SceneSource& source) {
  settle_ended_stream();
  log::debug(kTarget, fmt::format("Adding capture source {} (scene={})", source.id, scene_id));
  if (is_capture_source(source.kind)) {
    if (auto failed = start_source_capture(source)) return fail(std::move(failed->message));
    pipeline_->upsert_source(source);
    // Has to follow the upsert, because the held ids come from the pipeline's sources. Once ids
    // are held, keep_capture pauses a capture with a new id, and this call is what resumes it.
    hold_captures(pipeline_->sources());
  } else if (source.kind == SourceKind::browser) {
    if (auto started = start_source_page_capture(source); !started)
      log::warn(kTarget, fmt::format("BrowserCapture init failed for {}: {}", source.id, started.message()));
    pipeline_->upsert_source(source);
    hold_captures(pipeline_->sources());
  } else if (source.kind == SourceKind::audio_input) {
    audio_meters_->start(source.id, source.audio.device_id);
  } else {
    pipeline_->upsert_source(source);
  }
  return success();
}

void MediaEngine::remove_source(const std::string& source_id) {
  settle_ended_stream();
  log::debug(kTarget, fmt::format("Removing capture source {}", source_id));
  // The source's kind is not known here, so all three owners are told; end_source does nothing for
  // an id it does not keep.
  captures_.end_source(source_id);
  pipeline_->remove_source(source_id);
  audio_meters_->remove(source_id);
}

Result<void> MediaEngine::retire_scene_sources(const std::vector<std::string>& orphans,
                                               const std::optional<std::string>& new_programme_scene) {
  settle_ended_stream();
  bool dropped = false;
  for (const std::string& id : orphans) {
    log::debug(kTarget, fmt::format("Removing capture source {}", id));
    captures_.end_source(id);
    // drop_source stands on the left so that || cannot skip it. With orphans a and b, a true
    // result for a would otherwise leave b in the pipeline.
    dropped = pipeline_->drop_source(id) || dropped;
    audio_meters_->remove(id);
  }
  // A scene switch takes the place of the rebuild, and its result is returned. Otherwise one
  // rebuild covers all dropped orphans.
  if (new_programme_scene) return switch_scene(*new_programme_scene);
  if (dropped && pipeline_->wanted()) return pipeline_->rebuild();
  return success();
}

Result<void> MediaEngine::set_source_activation(const std::string& source_id, bool preview_enabled,
                                                bool on_air_enabled) {
  settle_ended_stream();
  pipeline_->set_source_activation(source_id, preview_enabled, on_air_enabled);
  // The flags are stored even when no pipeline is wanted; only the rebuild is left out.
  if (pipeline_->wanted()) return pipeline_->rebuild();
  return success();
}

Result<void> MediaEngine::apply_source_order(const std::vector<std::string>& scene_order) {
  settle_ended_stream();
  // False from the pipeline means there is nothing to show, which counts as success.
  if (!pipeline_->apply_source_order(scene_order)) return success();
  return pipeline_->show_edit();
}

Result<void> MediaEngine::apply_source_transform(const std::string& source_id, const Transform& transform) {
  settle_ended_stream();
  if (!pipeline_->set_source_transform(source_id, transform)) return success();
  return pipeline_->show_edit();
}

}  // namespace orvex
