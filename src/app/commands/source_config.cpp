// Source reconfiguration: the commands that change what a source captures.
// A new `config` that the state file could not read back is refused with
// nothing stored (state_json::check_storable_config). Else it is stored and
// saved, then the engine restarts the source's capture from it; when that
// restart fails, the source's `config` is put back as it was and saved again
// (edits that other commands made to the source meanwhile stay), and the
// command fails with the restart's text.
#include <fmt/format.h>

#include <utility>

#include "app/commands/command_families.hpp"
#include "app/commands/scene_lookup.hpp"
#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "state/state_file.hpp"
#include "state/state_json_reader.hpp"

namespace orvex {
namespace {

// Puts `previous_config` back into the source after a failed restart; the
// rollback's own failure text, if any.
std::optional<std::string> roll_back_config(const SharedState& shared, const std::string& scene_id,
                                            const std::string& source_id, JsonValue previous_config) {
  return shared.app_state->write([&](AppState& s) -> std::optional<std::string> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fmt::format("Scene not found during rollback: {}", scene_id);
    SceneSource* source = find_source(*scene, source_id);
    if (!source) return fmt::format("Source not found during rollback: {}", source_id);
    source->config = std::move(previous_config);
    if (auto saved = save_app_state(s); !saved) return saved.message();
    return std::nullopt;
  });
}

Result<void> reconfigure_source_with_rollback(MediaEngine& engine, const SharedState& shared,
                                              const std::string& scene_id, const std::string& source_id,
                                              JsonValue previous_config) {
  auto restarted = engine.reconfigure_source(scene_id, source_id);
  if (restarted) return success();
  // The engine lock is still held: no other engine step runs before the rollback.
  const auto rollback_error = roll_back_config(shared, scene_id, source_id, std::move(previous_config));
  if (!rollback_error) return restarted;
  log::write(log::Level::error, log::kProgramLogTarget,
             "capture source reconfigure failed and rollback could not be persisted",
             {{"scene_id", scene_id}, {"source_id", source_id}, {"rollback_error", *rollback_error}});
  return fail(fmt::format("{} (rollback failed: {})", restarted.message(), *rollback_error));
}

// Stores the changed `config` of the source and saves; the config before the change.
template <class Change>
Result<void> change_config(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                           const std::string& source_id, Change&& change) {
  auto previous = shared.app_state->write([&](AppState& s) -> Result<JsonValue> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fail(scene_not_found_text(scene_id));
    SceneSource* source = find_source(*scene, source_id);
    if (!source) return fail(source_not_found_text(source_id));
    JsonValue changed = source->config;
    change(changed);
    if (auto storable = state_json::check_storable_config(changed); !storable) return std::move(storable).error();
    JsonValue old = std::exchange(source->config, std::move(changed));
    if (auto saved = save_app_state(s); !saved) return std::move(saved).error();
    return old;
  });
  if (!previous) return std::move(previous).error();
  return reconfigure_source_with_rollback(engine, shared, scene_id, source_id, std::move(*previous));
}

// `config` made an object (when it is not one) with `key` set to `value`.
void set_config_key(JsonValue& config, const char* key, const std::string& value) {
  if (!config.is_object()) config = JsonValue::object();
  config[key] = value;
}

Result<void> update_source_config(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                  const std::string& source_id, const JsonValue& config) {
  return change_config(engine, shared, scene_id, source_id, [&](JsonValue& stored) { stored = config; });
}

Result<void> set_source_capture_target(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                       const std::string& source_id, const std::string& target_id) {
  return change_config(engine, shared, scene_id, source_id,
                       [&](JsonValue& stored) { set_config_key(stored, "targetId", target_id); });
}

Result<void> set_source_camera_device(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                      const std::string& source_id, const std::string& device_id) {
  return change_config(engine, shared, scene_id, source_id,
                       [&](JsonValue& stored) { set_config_key(stored, "deviceId", device_id); });
}

}  // namespace

namespace {

constexpr ArgSpec kSourceConfig[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"config", ArgType::any}
};
constexpr ArgSpec kCaptureTarget[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"targetId", ArgType::string}
};
constexpr ArgSpec kCameraDevice[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"deviceId", ArgType::string}
};

}  // namespace

std::span<const CommandSpec> source_config_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<update_source_config>("update_source_config", kSourceConfig, EngineUse::write),
      command_row<set_source_capture_target>("set_source_capture_target", kCaptureTarget, EngineUse::write),
      command_row<set_source_camera_device>("set_source_camera_device", kCameraDevice, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
