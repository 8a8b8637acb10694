// What the scene and source command bodies share: finding a scene or a
// source by its id (exact bytes, first match in list order), the texts of a
// failed lookup, and the save of the whole state under the shared lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shared_state.hpp"
#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

std::string scene_not_found_text(std::string_view id);
std::string source_not_found_text(std::string_view id);

Scene* find_scene(AppState& state, std::string_view id);
SceneSource* find_source(Scene& scene, std::string_view id);
// The source of the scene, or "Scene not found: <id>" / "Source not found: <id>".
Result<SceneSource*> find_scene_source(AppState& state, std::string_view scene_id, std::string_view source_id);
// The first source with the id in any scene, scenes in list order.
SceneSource* find_source_in_any_scene(AppState& state, std::string_view id);
// Whether any scene holds a source with the id.
bool any_scene_holds_source(const AppState& state, std::string_view id);

// Saves the whole state while holding the state lock in shared mode (the
// caller holds no state lock).
Result<void> save_under_shared_lock(const SharedState& shared);

// The permutation of `sources` that puts the ids of `ordered_ids` first, in
// the order of their first mention, and the others after them in their old
// relative order; ids that name no source are ignored.
std::vector<SceneSource> ordered_by_ids(std::vector<SceneSource> sources, const std::vector<std::string>& ordered_ids);

}  // namespace orvex
