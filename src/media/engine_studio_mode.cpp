// The engine's studio-mode operations: the preview scene id beside the
// programme scene, saved with the state, and the cut and swap between them.
#include <fmt/format.h>

#include "base/log.hpp"
#include "media/media_engine.hpp"
#include "state/state_file.hpp"

namespace orvex {

Result<void> MediaEngine::enable_studio_mode(const std::string& preview_scene_id) {
  settle_ended_stream();
  auto saved = app_state_->write([&](AppState& s) {
    s.studio_mode = true;
    s.studio_preview_scene_id = preview_scene_id;
    return save_app_state(s);
  });
  studio_mode_ = true;
  if (!saved) return saved;
  log::info(kMediaLogTarget, fmt::format("Studio mode enabled, preview scene: {}", preview_scene_id));
  return success();
}

Result<void> MediaEngine::disable_studio_mode() {
  settle_ended_stream();
  auto saved = app_state_->write([&](AppState& s) {
    s.studio_mode = false;
    s.studio_preview_scene_id.reset();
    return save_app_state(s);
  });
  studio_mode_ = false;
  if (!saved) return saved;
  log::info(kMediaLogTarget, "Studio mode disabled");
  return success();
}

// The check, the exchange and the save under one write lock: a preview id
// that names no scene (deleted, or never one) is refused before anything
// changes, so the programme is always a scene that exists.
Result<std::string> MediaEngine::exchange_preview_and_program() {
  settle_ended_stream();
  struct Exchange {
    std::string program;
    std::vector<SceneSource> sources;
  };
  auto exchanged = app_state_->write([&](AppState& s) -> Result<Exchange> {
    if (!s.studio_preview_scene_id) return fail("Studio mode not active");
    const Scene* next = nullptr;
    for (const Scene& scene : s.scenes)
      if (scene.id == *s.studio_preview_scene_id) {
        next = &scene;
        break;
      }
    if (!next) return fail(fmt::format("Preview scene not found: {}", *s.studio_preview_scene_id));
    Exchange out{next->id, next->sources};
    s.studio_preview_scene_id = s.active_scene_id;
    s.active_scene_id = out.program;
    if (auto saved = save_app_state(s); !saved) return std::move(saved).error();
    return out;
  });
  if (!exchanged) return std::move(exchanged).error();
  // The new programme's screens and cameras must deliver pictures, or the cut
  // would show their places empty.
  restore_captures(exchanged->sources);
  if (auto rebuilt = pipeline_->set_sources(exchanged->sources); !rebuilt) return std::move(rebuilt).error();
  return std::move(exchanged->program);
}

Result<void> MediaEngine::cut_to_program() {
  auto program = exchange_preview_and_program();
  if (!program) return std::move(program).error();
  log::info(kMediaLogTarget, fmt::format("Cut to program: {}", *program));
  return success();
}

Result<void> MediaEngine::swap_preview_program() {
  auto program = exchange_preview_and_program();
  if (!program) return std::move(program).error();
  return success();
}

}  // namespace orvex
