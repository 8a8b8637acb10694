// Studio mode and transition commands: the preview scene beside the
// programme, the cut and the swap between them, the stored transition.
#include "app/commands/command_families.hpp"
#include "app/shell/events.hpp"
#include "media/engine/media_engine.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

Result<void> enable_studio_mode(MediaEngine& engine, app::EventEmitter& events, const std::string& preview_scene_id) {
  if (auto enabled = engine.enable_studio_mode(preview_scene_id); !enabled) return enabled;
  emit_event(events, "studio:enabled", nullptr);
  return success();
}

Result<void> disable_studio_mode(MediaEngine& engine, app::EventEmitter& events) {
  if (auto disabled = engine.disable_studio_mode(); !disabled) return disabled;
  emit_event(events, "studio:disabled", nullptr);
  return success();
}

// The gate of cut_to_program: without a preview scene the cut is answered
// at once, not after the engine's queue.
Result<void> studio_mode_active(const SharedState& shared) {
  if (!shared.app_state->read([](const AppState& s) { return s.studio_preview_scene_id.has_value(); }))
    return fail("Studio mode not active");
  return success();
}

// The event names the scene that the cut put on programme: the preview id
// as it stood when the cut began.
Result<void> cut_to_program(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events) {
  const std::optional<std::string> announced =
      shared.app_state->read([](const AppState& s) { return s.studio_preview_scene_id; });
  if (!announced) return fail("Studio mode not active");
  if (auto cut = engine.cut_to_program(); !cut) return cut;
  emit_event(events, "scene:active_changed", JsonValue(*announced));
  return success();
}

Result<void> swap_preview_program(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events) {
  if (auto swapped = engine.swap_preview_program(); !swapped) return swapped;
  const std::string program = shared.app_state->read([](const AppState& s) { return s.active_scene_id; });
  emit_event(events, "scene:active_changed", JsonValue(program));
  return success();
}

// Stored and answered back by get_settings; nothing renders it yet. It takes
// the state lock alone, so it never waits behind the engine's work (a target
// change, a rebuild).
Result<void> set_transition_config(const SharedState& shared, const TransitionConfig& config) {
  return shared.app_state->write([&](AppState& s) {
    s.settings.transition = config;
    return save_app_state(s);
  });
}

}  // namespace

namespace {

constexpr ArgSpec kPreviewSceneId[] = {{"previewSceneId", ArgType::string}};
constexpr ArgSpec kTransitionConfig[] = {{"config", ArgType::transition_config}};

}  // namespace

std::span<const CommandSpec> studio_mode_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<enable_studio_mode>("enable_studio_mode", kPreviewSceneId, EngineUse::write),
      command_row<disable_studio_mode>("disable_studio_mode", {}, EngineUse::write),
      command_row<cut_to_program>("cut_to_program", {}, EngineUse::write, Lane::pool, studio_mode_active),
      command_row<swap_preview_program>("swap_preview_program", {}, EngineUse::write),
      command_row<set_transition_config>("set_transition_config", kTransitionConfig, EngineUse::none),
  };
  return kRows;
}

}  // namespace orvex
