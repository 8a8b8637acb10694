// The engine's studio-mode operations: the preview scene id beside the
// programme scene, saved with the state, and the cut and swap between them.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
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
  hold_captures(pipeline_->sources());
  if (!saved) return saved;
  log::info(kMediaLogTarget, "Studio mode enabled, preview scene: {}", preview_scene_id);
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
  hold_captures(pipeline_->sources());
  if (!saved) return saved;
  log::info(kMediaLogTarget, "Studio mode disabled");
  return success();
}

Result<std::string> MediaEngine::exchange_preview_and_program() {
  settle_ended_stream();
  struct Ids {
    std::string active;
    std::optional<std::string> preview;
  };
  const Ids ids = app_state_->read([](const AppState& s) { return Ids{s.active_scene_id, s.studio_preview_scene_id}; });
  if (!ids.preview) return fail("Studio mode not active");
  const std::string program = *ids.preview;
  // Checked under the lock that makes the exchange: a preview id that names
  // no scene (deleted, or never one) is refused before anything changes, so
  // the programme is always a scene that exists.
  auto saved = app_state_->write([&](AppState& s) -> Result<void> {
    if (std::none_of(s.scenes.begin(), s.scenes.end(), [&](const Scene& scene) { return scene.id == program; }))
      return fail(fmt::format("Preview scene not found: {}", program));
    s.active_scene_id = program;
    s.studio_preview_scene_id = ids.active;
    return save_app_state(s);
  });
  if (!saved) return std::move(saved).error();
  if (auto rebuilt = compose_scene(program); !rebuilt) return std::move(rebuilt).error();
  return program;
}

Result<void> MediaEngine::cut_to_program() {
  auto program = exchange_preview_and_program();
  if (!program) return std::move(program).error();
  log::info(kMediaLogTarget, "Cut to program: {}", *program);
  return success();
}

Result<void> MediaEngine::swap_preview_program() {
  auto program = exchange_preview_and_program();
  if (!program) return std::move(program).error();
  return success();
}

}  // namespace orvex
