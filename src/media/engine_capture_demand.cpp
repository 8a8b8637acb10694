// The engine's rule for which captures take pictures: those of the sources
// a running composition holds (the programme the pipeline composes, and the
// studio-mode preview scene). Every other capture is paused, keeping what it
// opened, and resumes within about 100 ms once it is held again.
#include "media/media_engine.hpp"

namespace orvex {

void MediaEngine::hold_captures(const std::vector<SceneSource>& composed) {
  std::set<std::string> held;
  for (const SceneSource& source : composed) held.insert(source.id);
  app_state_->read([&](const AppState& s) {
    if (!s.studio_mode || !s.studio_preview_scene_id) return;
    for (const Scene& scene : s.scenes)
      if (scene.id == *s.studio_preview_scene_id)
        for (const SceneSource& source : scene.sources) held.insert(source.id);
  });
  captures_.hold_only(std::move(held));
}

}  // namespace orvex
