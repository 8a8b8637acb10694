// The engine's side of the reconfiguration, video filter and AI filter
// commands: restarting a source's capture from its stored configuration, and
// carrying filter edits into the pipeline's copies.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "state/source_config.hpp"
#include "state/source_edits.hpp"

namespace orvex {
namespace {

}  // namespace

Result<void> check_page_source_size(const BrowserSourceConfig& config) {
  if (config.width == 0 || config.height == 0)
    return fail(fmt::format("A web page source needs a width and a height of at least 1 (not {}x{})", config.width,
                            config.height));
  return success();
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
  // Only the copy of the scene the pipeline composes stands for it there.
  const bool composed = composes_scene(scene_id);
  // A source that had no pictures for the pipeline yet (a page added without
  // an address) was left out of the running composition; once its capture
  // is attached it joins it.
  const std::vector<std::string> fed = pipeline_->frame_receiver_ids();
  const bool fed_before = std::find(fed.begin(), fed.end(), source.id) != fed.end();

  switch (source.kind) {
    case SourceKind::audio_input:
      return success();
    case SourceKind::image:
    case SourceKind::text: {
      if (!composed) return success();
      const std::string id = source.id;
      const bool drawn = source.kind == SourceKind::image && pipeline_->holds_source(id);
      refresh_pipeline_copy(std::move(source));
      // A new picture is shown at once; a text is not drawn.
      return show_source_edit(id, drawn);
    }
    case SourceKind::browser: {
      const BrowserSourceConfig config = BrowserSourceConfig::read(source.config);
      // An address or a size the capture refuses is the command's error, and
      // the running page capture goes on.
      if (auto sized = check_page_source_size(config); !sized) return sized;
      if (auto address = check_browser_url(config.url); !address) return address;
      if (auto size = check_browser_size(config.width, config.height); !size) return size;
      captures_.end_browser_capture(source.id);
      auto started = capture_backend_->start_browser_capture(config.url, config.width, config.height, config.fps);
      if (!started) {
        log::warn(kMediaLogTarget, "BrowserCapture reconfigure failed for {}: {}", source.id, started.message());
        return std::move(started).error();
      }
      // The running feeder goes on with the new capture's pictures.
      pipeline_->attach_frame_receiver(source.id, std::move(started->frames));
      captures_.keep_browser_capture(source.id, std::move(started->capture));
      const std::string id = source.id;
      if (composed) refresh_pipeline_copy(std::move(source));
      return show_source_edit(id, !fed_before);
    }
    case SourceKind::screen:
    case SourceKind::window:
    case SourceKind::game:
    case SourceKind::camera:
      break;
  }

  // The new capture runs before the old one is stopped: a capture that
  // cannot start leaves the old one delivering. It starts as every capture
  // does, at the output rate unless its config names one; the running
  // feeder goes on with the new capture's pictures: no rebuild.
  if (auto failed = start_source_capture(source)) return fail(std::move(failed->message));
  const std::string id = source.id;
  if (composed) refresh_pipeline_copy(std::move(source));
  return show_source_edit(id, !fed_before);
}

Result<void> MediaEngine::edit_source_filters(const std::string& scene_id, const std::string& source_id,
                                              const std::function<void(std::vector<SourceFilter>&)>& edit) {
  settle_ended_stream();
  if (!composes_scene(scene_id)) return success();
  bool changed = false;
  pipeline_->edit_source(source_id, [&](SceneSource& s) {
    const std::vector<SourceFilter> before = s.filters;
    edit(s.filters);
    changed = !(before == s.filters);
  });
  return show_source_edit(source_id, changed);
}

Result<void> MediaEngine::add_source_filter(const std::string& scene_id, const std::string& source_id,
                                            const SourceFilter& filter) {
  return edit_source_filters(scene_id, source_id, [&](std::vector<SourceFilter>& f) { f.push_back(filter); });
}

Result<void> MediaEngine::update_source_filter(const std::string& scene_id, const std::string& source_id,
                                               const SourceFilter& filter) {
  return edit_source_filters(scene_id, source_id, [&](std::vector<SourceFilter>& f) { upsert_filter(f, filter); });
}

Result<void> MediaEngine::remove_source_filter(const std::string& scene_id, const std::string& source_id,
                                               const std::string& filter_id) {
  return edit_source_filters(scene_id, source_id, [&](std::vector<SourceFilter>& f) { remove_filters(f, filter_id); });
}

Result<void> MediaEngine::reorder_source_filters(const std::string& scene_id, const std::string& source_id,
                                                 const std::vector<std::string>& filter_ids) {
  return edit_source_filters(scene_id, source_id,
                             [&](std::vector<SourceFilter>& f) { reorder_filters(f, filter_ids); });
}

void MediaEngine::set_background_mode(const std::string& source_id, const std::string& mode) {
  settle_ended_stream();
  pipeline_->edit_source(source_id, [&](SceneSource& s) { s.ai_filters.background_mode = mode; });
}

void MediaEngine::set_noise_suppression(const std::string&, bool) { settle_ended_stream(); }

Result<void> MediaEngine::set_auto_framing(const std::string&, bool enabled) {
  if (enabled) return fail("Auto framing not yet available in FFmpeg pipeline");
  return success();
}

}  // namespace orvex
