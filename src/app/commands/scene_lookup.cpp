/*
 * Walks the state's scene and source lists from the front and answers pointers into those lists,
 * or the error text for an id that is not there. Such a pointer is good only while the caller
 * holds the state lock and leaves the lists' items in place. The save takes the lock itself, so it
 * comes after the locked edit has ended. The reordering works on a list passed by value and
 * touches no shared state.
 */
#include "app/commands/scene_lookup.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "state/state_file.hpp"

namespace orvex {

std::string scene_not_found_text(std::string_view id) { return fmt::format("Scene not found: {}", id); }

std::string source_not_found_text(std::string_view id) { return fmt::format("Source not found: {}", id); }

Scene* find_scene(AppState& state, std::string_view id) {
  for (Scene& scene : state.scenes)
    if (scene.id == id) return &scene;
  return nullptr;
}

SceneSource* find_source(Scene& scene, std::string_view id) {
  for (SceneSource& source : scene.sources)
    if (source.id == id) return &source;
  return nullptr;
}

// The scene is checked first, so when both ids are unknown the answer names the scene.
Result<SceneSource*> find_scene_source(AppState& state, std::string_view scene_id, std::string_view source_id) {
  Scene* scene = find_scene(state, scene_id);
  if (!scene) return fail(scene_not_found_text(scene_id));
  SceneSource* source = find_source(*scene, source_id);
  if (!source) return fail(source_not_found_text(source_id));
  return source;
}

SceneSource* find_source_in_any_scene(AppState& state, std::string_view id) {
  for (Scene& scene : state.scenes)
    if (SceneSource* source = find_source(scene, id)) return source;
  return nullptr;
}

bool any_scene_holds_source(const AppState& state, std::string_view id) {
  for (const Scene& scene : state.scenes)
    for (const SceneSource& source : scene.sources)
      if (source.id == id) return true;
  return false;
}

Result<void> save_under_shared_lock(const SharedState& shared) {
  return shared.app_state->read([](const AppState& s) { return save_app_state(s); });
}

std::vector<SceneSource> ordered_by_ids(std::vector<SceneSource> sources, const std::vector<std::string>& ordered_ids) {
  // The sort key is the place of the id's first mention, or the largest size_t for an id not
  // listed. With sources A, B, C and ids C, X, A the keys are A=2, B=max, C=0, which gives C, A,
  // B; X matches nothing and only leaves a gap.
  auto key = [&](const SceneSource& source) {
    auto at = std::find(ordered_ids.begin(), ordered_ids.end(), source.id);
    return at == ordered_ids.end() ? std::numeric_limits<std::size_t>::max()
                                   : static_cast<std::size_t>(at - ordered_ids.begin());
  };
  std::vector<std::pair<std::size_t, SceneSource>> keyed;
  keyed.reserve(sources.size());
  for (SceneSource& source : sources) {
    // The place is looked up once and travels with the source, so the sort compares numbers and
    // does not search the ids again.
    const std::size_t k = key(source);
    keyed.emplace_back(k, std::move(source));
  }
  // Unlisted sources all share the largest key, so only a stable sort keeps them in their old
  // order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SceneSource> out;
  out.reserve(keyed.size());
  for (auto& [k, source] : keyed) out.push_back(std::move(source));
  return out;
}

}  // namespace orvex
