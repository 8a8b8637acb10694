// Scene commands: creating, renaming, duplicating, deleting and activating
// scenes. Each body changes AppState under its lock, saves, and only then
// (with the state lock released) calls the engine.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/commands/command_families.hpp"
#include "app/commands/scene_lookup.hpp"
#include "app/shell/events.hpp"
#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "state/record_writers.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

// A copy is taken under the AppState read lock and written after it is released.
CompactJson get_scenes(const SharedState& shared) {
  auto scenes = shared.app_state->read([](const AppState& s) { return s.scenes; });
  CompactJson out;
  write_scenes_json(scenes, out.text);
  return out;
}

// The stored programme scene: a page loaded after a restart marks it active
// instead of taking the first scene. Null when none is stored.
std::optional<std::string> get_active_scene(const SharedState& shared) {
  std::string id = shared.app_state->read([](const AppState& s) { return s.active_scene_id; });
  if (id.empty()) return std::nullopt;
  return id;
}

Result<std::string> create_scene(const SharedState& shared, const std::string& name) {
  auto scene = Scene::create(name);
  if (!scene) return std::move(scene).error();
  const std::string id = scene->id;
  shared.app_state->write([&](AppState& s) { s.scenes.push_back(std::move(*scene)); });
  if (auto saved = save_under_shared_lock(shared); !saved) return std::move(saved).error();
  log::info(log::kProgramLogTarget, "Scene created: {}", id);
  return id;
}

Result<void> rename_scene(const SharedState& shared, const std::string& scene_id, const std::string& new_name) {
  const bool found = shared.app_state->write([&](AppState& s) {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return false;
    scene->name = new_name;
    return true;
  });
  if (!found) return fail(scene_not_found_text(scene_id));
  return save_under_shared_lock(shared);
}

Result<std::string> duplicate_scene(const SharedState& shared, const std::string& scene_id) {
  auto copied = shared.app_state->write([&](AppState& s) -> Result<std::string> {
    auto at = std::find_if(s.scenes.begin(), s.scenes.end(), [&](const Scene& sc) { return sc.id == scene_id; });
    if (at == s.scenes.end()) return fail(scene_not_found_text(scene_id));
    Scene copy = *at;
    auto id = new_uuid_v4();
    if (!id) return std::move(id).error();
    copy.id = std::move(*id);
    copy.name += " Copy";
    // Filter ids stay as they are: only scene and source ids must be unique.
    for (SceneSource& source : copy.sources) {
      auto source_id = new_uuid_v4();
      if (!source_id) return std::move(source_id).error();
      source.id = std::move(*source_id);
    }
    std::string new_id = copy.id;
    s.scenes.insert(at + 1, std::move(copy));
    return new_id;
  });
  if (!copied) return copied;
  if (auto saved = save_under_shared_lock(shared); !saved) return std::move(saved).error();
  log::info(log::kProgramLogTarget, "Scene duplicated: {} → {}", scene_id, *copied);
  return copied;
}

// What a deletion leaves for the engine to do.
struct SceneDeletion {
  // The new programme scene, when the active scene was deleted.
  std::optional<std::string> new_active;
  // The deleted scenes' sources that no remaining scene holds.
  std::vector<std::string> orphans;
  // Whether the deleted scene was studio mode's preview scene.
  bool preview_deleted = false;
};

Result<SceneDeletion> delete_scene_in_state(AppState& s, const std::string& scene_id) {
  if (s.scenes.size() == 1) return fail("Cannot delete the last scene");
  std::vector<Scene> removed;
  std::vector<Scene> kept;
  for (Scene& scene : s.scenes) (scene.id == scene_id ? removed : kept).push_back(std::move(scene));
  if (kept.empty() && !removed.empty()) {
    // Only an edited state file lets every scene carry the id: the list is
    // never emptied.
    s.scenes = std::move(removed);
    return fail("Cannot delete the last scene");
  }
  s.scenes = std::move(kept);
  SceneDeletion out;
  // Studio mode's preview scene is gone: a cut has nothing to put on
  // programme, so studio mode ends (delete_scene tells the engine and the page).
  out.preview_deleted = s.studio_preview_scene_id == scene_id;
  if (s.active_scene_id == scene_id && !s.scenes.empty()) {
    s.active_scene_id = s.scenes.front().id;
    out.new_active = s.active_scene_id;
  }
  for (const Scene& scene : removed)
    for (const SceneSource& source : scene.sources)
      if (!any_scene_holds_source(s, source.id) &&
          std::find(out.orphans.begin(), out.orphans.end(), source.id) == out.orphans.end())
        out.orphans.push_back(source.id);
  return out;
}

// Deleting studio mode's preview scene ends studio mode as disable_studio_mode
// does ("Studio mode disabled", "studio:disabled"), rather than choosing
// another preview scene the user did not pick: a cut then answers at once
// that studio mode is off, and the page shows it off.
Result<void> delete_scene(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events,
                          const std::string& scene_id) {
  auto deletion = shared.app_state->write([&](AppState& s) { return delete_scene_in_state(s, scene_id); });
  if (!deletion) return std::move(deletion).error();
  if (deletion->preview_deleted) {
    // Saves the deletion with studio mode off.
    if (auto disabled = engine.disable_studio_mode(); !disabled) return disabled;
    emit_event(events, "studio:disabled", nullptr);
  } else if (auto saved = save_under_shared_lock(shared); !saved) {
    return std::move(saved).error();
  }
  if (!deletion->new_active && deletion->orphans.empty()) return success();
  return engine.retire_scene_sources(deletion->orphans, deletion->new_active);
}

Result<void> set_active_scene(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events,
                              const std::string& scene_id) {
  auto saved = shared.app_state->write([&](AppState& s) -> Result<void> {
    if (!find_scene(s, scene_id)) return fail(scene_not_found_text(scene_id));
    s.active_scene_id = scene_id;
    return save_app_state(s);
  });
  if (!saved) return saved;
  if (auto switched = engine.switch_scene(scene_id); !switched) return switched;
  emit_event(events, "scene:active_changed", JsonValue(scene_id));
  return success();
}

}  // namespace

namespace {

constexpr ArgSpec kName[] = {{"name", ArgType::string}};
constexpr ArgSpec kRenameScene[] = {{"sceneId", ArgType::string}, {"newName", ArgType::string}};
constexpr ArgSpec kSceneId[] = {{"sceneId", ArgType::string}};

}  // namespace

std::span<const CommandSpec> scene_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<get_scenes>("get_scenes", {}, EngineUse::none),
      command_row<get_active_scene>("get_active_scene", {}, EngineUse::none),
      command_row<create_scene>("create_scene", kName, EngineUse::none),
      command_row<rename_scene>("rename_scene", kRenameScene, EngineUse::none),
      command_row<delete_scene>("delete_scene", kSceneId, EngineUse::write),
      command_row<duplicate_scene>("duplicate_scene", kSceneId, EngineUse::none),
      command_row<set_active_scene>("set_active_scene", kSceneId, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
