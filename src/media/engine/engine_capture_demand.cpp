// The engine's rule for which captures take pictures: those of the sources
// a running composition holds (the programme the pipeline composes, but for
// a source wholly hidden under an opaque screen, and the studio-mode preview
// scene). Every other capture is paused, keeping what it opened, and resumes
// within about 100 ms once it is held again.
#include "media/engine/media_engine.hpp"

namespace orvex {

void MediaEngine::hold_captures(const std::vector<SceneSource>& composed) {
  std::set<std::string> held;
  // A source wholly under an opaque screen shows nothing: its capture waits
  // until a run draws it again (each run's start holds anew).
  const std::set<std::string> hidden = pipeline_->hidden_sources();
  for (const SceneSource& source : composed)
    if (!hidden.contains(source.id)) held.insert(source.id);
  app_state_->read([&](const AppState& s) {
    if (!s.studio_mode || !s.studio_preview_scene_id) return;
    for (const Scene& scene : s.scenes)
      if (scene.id == *s.studio_preview_scene_id)
        for (const SceneSource& source : scene.sources) held.insert(source.id);
  });
  captures_.hold_only(std::move(held));
}

}  // namespace orvex
