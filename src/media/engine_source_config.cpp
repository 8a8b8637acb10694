// The engine's side of the reconfiguration, video filter and AI filter
// commands: restarting a source's capture from its stored configuration, and
// carrying filter edits into the pipeline's copies.
#include <fmt/format.h>

#include "base/log.hpp"
#include "media/media_engine.hpp"
#include "state/source_config.hpp"
#include "state/source_edits.hpp"

namespace orvex {
namespace {

constexpr std::string_view kTarget = kMediaLogTarget;

}  // namespace

Result<void> MediaEngine::rebuild_running_pipeline() {
  if (!pipeline_->wanted()) return success();
  return pipeline_->rebuild();
}

void MediaEngine::refresh_pipeline_copy(SceneSource source) {
  // Appending it would put a source of another scene on the output.
  if (pipeline_->holds_source(source.id)) pipeline_->upsert_source(std::move(source));
}

Result<void> MediaEngine::reconfigure_source(const std::string& scene_id, const std::string& source_id) {
  settle_ended_stream();
  Result<SceneSource> current = app_state_->read([&](const AppState& s) -> Result<SceneSource> {
    for (const Scene& scene : s.scenes) {
      if (scene.id != scene_id) continue;
      for (const SceneSource& source : scene.sources)
        if (source.id == source_id) return source;
      return fail(fmt::format("Source not found: {}", source_id));
    }
    return fail(fmt::format("Scene not found: {}", scene_id));
  });
  if (!current) return std::move(current).error();
  SceneSource& source = *current;

  switch (source.kind) {
    case SourceKind::audio_input:
      return success();
    case SourceKind::image:
    case SourceKind::text:
      refresh_pipeline_copy(std::move(source));
      return success();
    case SourceKind::browser: {
      captures_.end_browser_capture(source.id);
      const BrowserSourceConfig config = BrowserSourceConfig::read(source.config);
      auto started = capture_backend_->start_browser_capture(config.url, config.width, config.height, config.fps);
      if (!started) {
        log::warn(kTarget, fmt::format("BrowserCapture reconfigure failed for {}: {}", source.id, started.message()));
        refresh_pipeline_copy(std::move(source));
        return success();
      }
      pipeline_->attach_frame_receiver(source.id, std::move(started->frames));
      captures_.keep_browser_capture(source.id, std::move(started->capture));
      refresh_pipeline_copy(std::move(source));
      return success();
    }
    case SourceKind::screen:
    case SourceKind::window:
    case SourceKind::game:
    case SourceKind::camera:
      break;
  }

  // The new capture runs before the old one is stopped: a capture that
  // cannot start leaves the old one delivering. It starts as every capture
  // does, at the output rate unless its config names one.
  if (auto failed = start_source_capture(source)) return fail(std::move(failed->message));
  refresh_pipeline_copy(std::move(source));
  if (pipeline_->rebuild_pending() && pipeline_->wanted()) {
    pipeline_->clear_rebuild_pending();
    return pipeline_->rebuild();
  }
  return success();
}

Result<void> MediaEngine::add_source_filter(const std::string& source_id, const SourceFilter& filter) {
  settle_ended_stream();
  pipeline_->edit_source(source_id, [&](SceneSource& s) { s.filters.push_back(filter); });
  return rebuild_running_pipeline();
}

Result<void> MediaEngine::update_source_filter(const std::string& source_id, const SourceFilter& filter) {
  settle_ended_stream();
  pipeline_->edit_source(source_id, [&](SceneSource& s) { upsert_filter(s.filters, filter); });
  return rebuild_running_pipeline();
}

Result<void> MediaEngine::remove_source_filter(const std::string& source_id, const std::string& filter_id) {
  settle_ended_stream();
  pipeline_->edit_source(source_id, [&](SceneSource& s) { remove_filters(s.filters, filter_id); });
  return rebuild_running_pipeline();
}

void MediaEngine::reorder_source_filters(const std::string& source_id, const std::vector<std::string>& filter_ids) {
  settle_ended_stream();
  // The running ffmpeg keeps the old order until its next rebuild.
  pipeline_->edit_source(source_id, [&](SceneSource& s) { reorder_filters(s.filters, filter_ids); });
}

Result<void> MediaEngine::set_background_mode(const std::string& source_id, const std::string& mode) {
  settle_ended_stream();
  pipeline_->edit_source(source_id, [&](SceneSource& s) { s.ai_filters.background_mode = mode; });
  return rebuild_running_pipeline();
}

void MediaEngine::set_noise_suppression(const std::string&, bool) { settle_ended_stream(); }

Result<void> MediaEngine::set_auto_framing(const std::string&, bool enabled) {
  if (enabled) return fail("Auto framing not yet available in FFmpeg pipeline");
  return success();
}

}  // namespace orvex
