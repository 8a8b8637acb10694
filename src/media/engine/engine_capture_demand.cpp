// The engine's rule for which captures take pictures: those of the sources
// a running composition holds (the programme the pipeline composes, but for
// a source wholly hidden under an opaque screen, the composition on air, and
// the studio-mode preview scene). Every other capture is paused, keeping what
// it opened, and resumes within about 100 ms once it is held again. During a
// change-over both compositions' captures take pictures: the one on air never
// shows a still picture of a source it still draws.
#include "media/engine/media_engine.hpp"

namespace orvex {
namespace {

std::set<std::string> ids_held(const std::vector<SceneSource>& composed, const ScenePipeline& pipeline,
                               const AppStateHandle& app_state) {
  std::set<std::string> held;
  // A source wholly under an opaque screen shows nothing: its capture waits
  // until a run draws it again (each run's start holds anew).
  const std::set<std::string> hidden = pipeline.hidden_sources();
  for (const SceneSource& source : composed)
    if (!hidden.contains(source.id)) held.insert(source.id);
  app_state->read([&](const AppState& s) {
    if (!s.studio_mode || !s.studio_preview_scene_id) return;
    for (const Scene& scene : s.scenes)
      if (scene.id == *s.studio_preview_scene_id)
        for (const SceneSource& source : scene.sources) held.insert(source.id);
  });
  return held;
}

}  // namespace

void MediaEngine::hold_captures(const std::vector<SceneSource>& composed) {
  std::set<std::string> held = ids_held(composed, *pipeline_, app_state_);
  // What the running composition draws, also when a change could not go on air.
  const std::vector<std::string>& on_air = pipeline_->drawn_by_run();
  if (pipeline_->running()) held.insert(on_air.begin(), on_air.end());
  captures_.hold_only(std::move(held));
}

void MediaEngine::hold_captures_also(const std::vector<SceneSource>& composed) {
  captures_.hold_also(ids_held(composed, *pipeline_, app_state_));
}

}  // namespace orvex
