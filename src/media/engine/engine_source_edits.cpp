// The engine's side of the source commands: starting and ending what runs
// for a source, and carrying the commands' edits into the pipeline's copies.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "media/capture/retrying_capture.hpp"
#include "media/engine/media_engine.hpp"
#include "state/source_config.hpp"

namespace orvex {
namespace {

// The kinds started through start_capture_runtime. Pages and sound inputs have their own branches
// in add_source, and images and texts start nothing there.
bool is_capture_source(SourceKind kind) {
  return kind == SourceKind::screen || kind == SourceKind::window || kind == SourceKind::game ||
         kind == SourceKind::camera;
}

}  // namespace

// Returns nullopt on success. A failure carries false when the capture could not start and true
// when it started but gave up no receiver. Both failures return before the pipeline or captures_
// is touched, so whatever ran for this source until then stays attached, which reconfigure_source
// relies on.
std::optional<MediaEngine::CaptureStartFailure> MediaEngine::start_source_capture(
    const SceneSource& source, bool keep_trying, std::optional<std::chrono::steady_clock::time_point> first_picture_by) {
  // Every start, a restart included, grabs at the config's "fps" or else the output rate.
  CaptureStart start = [backend = capture_backend_, started = at_output_rate(source), size = requested_capture_size()] {
    // Works on copies held by the callable, so a later attempt does not depend on `source` still
    // existing.
    return backend->start_capture_runtime(started, size);
  };
  auto handle = keep_trying ? start_retrying_capture(std::move(start), source.name) : start();
  if (!handle) return CaptureStartFailure{false, handle.message()};
  auto receiver = handle->take_frame_receiver();
  if (!receiver) {
    handle->stop();
    return CaptureStartFailure{true, receiver.message()};
  }
  std::optional<CaptureFrame> first;
  if (first_picture_by) {
    // The deadline is a point in time, so the time spent starting counts against it: with 500 ms
    // allowed and 200 ms used, 300 ms are left to wait. Once it has passed, the wait is clamped to
    // zero rather than going negative. Having no picture by then is not a failure.
    const auto left = std::max(*first_picture_by - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (auto got = receiver->recv_timeout(left); got.status == RecvStatus::value) first = std::move(got.value);
    if (!first) log::debug(kMediaLogTarget, "The capture of {} ({}) has no picture yet", source.name, source.id);
  }
  pipeline_->attach_frame_receiver(source.id, std::move(*receiver));
  // This picture was already taken out of the channel, so the attached receiver will not deliver
  // it again; it has to be handed over separately.
  if (first) pipeline_->start_with_picture(source.id, *first);
  captures_.keep_capture(source.id, std::move(*handle));
  return std::nullopt;
}

// Both failure paths return before anything is attached or kept. The error goes to the caller, and
// add_source only logs it.
Result<void> MediaEngine::start_source_page_capture(const SceneSource& source) {
  const BrowserSourceConfig config = BrowserSourceConfig::read(source.config);
  if (auto sized = check_page_source_size(config); !sized) return sized;
  auto started = capture_backend_->start_browser_capture(config.url, config.width, config.height, config.fps);
  if (!started) return std::move(started).error();
  pipeline_->attach_frame_receiver(source.id, std::move(started->frames));
  captures_.keep_browser_capture(source.id, std::move(started->capture));
  return success();
}

// A capture that cannot start fails the command before the pipeline's sources change. A page that
// cannot start is only logged: the source is still added, and reconfigure_source can attach a
// capture to it later.
Result<void> MediaEngine::add_source(const std::string& scene_id, const SceneSource& source) {
  settle_ended_stream();
  log::debug(kMediaLogTarget, "Adding capture source {} (scene={})", source.id, scene_id);
  if (is_capture_source(source.kind)) {
    if (auto failed = start_source_capture(source)) return fail(std::move(failed->message));
  } else if (source.kind == SourceKind::browser) {
    if (auto started = start_source_page_capture(source); !started)
      log::warn(kMediaLogTarget, "BrowserCapture init failed for {}: {}", source.id, started.message());
  } else if (source.kind == SourceKind::audio_input) {
    // Metering starts whichever scene the input belongs to; only the programme's sound depends on
    // the scene check below.
    audio_meters_->start(source.id, source.audio.device_id);
    audio_meters_->set_muted(source.id, source.audio.mute);
    // A sound input of the programme is its sound from now on; it draws nothing.
    if (!composes_scene(scene_id)) return success();
    pipeline_->upsert_source(source);
    if (auto heard = refresh_programme_sound(); !heard)
      log::warn(kMediaLogTarget, "The programme's new sound could not reach the output: {}", heard.message());
    return success();
  }
  // A source of another scene (the studio's preview scene among them) never
  // joins the programme; its capture is paused unless the preview scene holds it.
  if (!composes_scene(scene_id)) {
    hold_captures(pipeline_->sources());
    return success();
  }
  pipeline_->upsert_source(source);
  // Must follow the upsert: the held set is built from the pipeline's sources, so in the reverse
  // order the new source would be missing from it and its capture could be paused.
  hold_captures(pipeline_->sources());
  // A failed rebuild is logged and the command still succeeds, since the source and its capture
  // are already in place.
  if (auto shown = show_source_edit(source.id, true); !shown)
    log::warn(kMediaLogTarget, "Pipeline rebuild after adding {} failed: {}", source.id, shown.message());
  return success();
}

void MediaEngine::remove_source(const std::string& source_id) {
  settle_ended_stream();
  log::debug(kMediaLogTarget, "Removing capture source {}", source_id);
  captures_.end_source(source_id);
  pipeline_->remove_source(source_id);
  audio_meters_->remove(source_id);
  if (recording_sound_) recording_sound_->apply(programme_sound());
}

Result<void> MediaEngine::retire_scene_sources(const std::vector<std::string>& orphans,
                                               const std::optional<std::string>& new_programme_scene) {
  settle_ended_stream();
  bool dropped = false;
  for (const std::string& id : orphans) {
    log::debug(kMediaLogTarget, "Removing capture source {}", id);
    captures_.end_source(id);
    // drop_source stands on the left of `||` so that it runs for every orphan; with the operands
    // swapped, the first true would skip it for the rest.
    dropped = pipeline_->drop_source(id) || dropped;
    audio_meters_->remove(id);
  }
  // A scene switch takes the place of the rebuild, so however many orphans there are, at most one
  // of the two runs, after all of them have been dropped.
  if (new_programme_scene) return switch_scene(*new_programme_scene);
  if (dropped && pipeline_->wanted()) return held_after(pipeline_->rebuild());
  return success();
}

Result<void> MediaEngine::set_source_activation(const std::string& source_id, bool preview_enabled,
                                                bool on_air_enabled) {
  settle_ended_stream();
  // Taken before the flags change, to be compared with the answer afterwards. If only the preview
  // flag flips, both answers agree and the output is left alone.
  const bool drawn = pipeline_->composes(source_id);
  pipeline_->set_source_activation(source_id, preview_enabled, on_air_enabled);
  if (recording_sound_) recording_sound_->apply(programme_sound());
  // Only the on-air switch changes what the programme draws.
  if (drawn == pipeline_->composes(source_id)) return success();
  return held_after(pipeline_->show_edit());
}

Result<void> MediaEngine::apply_source_order(const std::string& scene_id, const std::vector<std::string>& scene_order) {
  settle_ended_stream();
  if (!composes_scene(scene_id)) return success();
  if (!pipeline_->apply_source_order(scene_order)) return success();
  return held_after(pipeline_->show_edit());
}

Result<void> MediaEngine::apply_source_transform(const std::string& scene_id, const std::string& source_id,
                                                 const Transform& transform) {
  settle_ended_stream();
  if (!composes_scene(scene_id)) return success();
  if (!pipeline_->set_source_transform(source_id, transform)) return success();
  // The pipeline's copy already has the new transform here, so a source that is not composed keeps
  // the edit without the output being touched.
  if (!pipeline_->composes(source_id)) return success();
  return held_after(pipeline_->show_transform(source_id));
}

// The common last step of the edit commands: nothing is shown again unless the caller reports a
// change and the pipeline composes the source. Callers must therefore update the pipeline's copy
// first.
Result<void> MediaEngine::show_source_edit(const std::string& source_id, bool changed) {
  if (!changed || !pipeline_->composes(source_id)) return success();
  return held_after(pipeline_->show_edit());
}

// The engine's own record of the composed scene wins over the app state's active scene, which
// counts only while that record is unset. With composed_scene_ at "a" and active_scene_id at "b",
// edits to "a" reach the pipeline and edits to "b" do not.
bool MediaEngine::composes_scene(const std::string& scene_id) const {
  if (composed_scene_) return *composed_scene_ == scene_id;
  return app_state_->read([&](const AppState& s) { return s.active_scene_id == scene_id; });
}

}  // namespace orvex
