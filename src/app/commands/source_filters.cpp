// Video filter commands: the ordered filter list of one source in one scene.
// The stored list changes and is saved first, then the engine's copy of the
// source takes the same change (state/source_edits.hpp holds the rules);
// a running pipeline that draws the source shows each change at once. The
// background mode is stored the same way, and only stored.
#include "app/commands/command_families.hpp"
#include "app/commands/scene_lookup.hpp"
#include "media/engine/media_engine.hpp"
#include "state/source_edits.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

// Applies `edit` to the source's stored filters and saves under the state lock.
template <class Edit>
Result<void> edit_stored_filters(const SharedState& shared, const std::string& scene_id, const std::string& source_id,
                                 Edit&& edit) {
  return shared.app_state->write([&](AppState& s) -> Result<void> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fail(scene_not_found_text(scene_id));
    SceneSource* source = find_source(*scene, source_id);
    if (!source) return fail(source_not_found_text(source_id));
    edit(source->filters);
    return save_app_state(s);
  });
}

Result<std::string> add_source_filter(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                      const std::string& source_id, const std::string& name, const FilterKind& kind) {
  auto id = new_uuid_v4();
  if (!id) return std::move(id).error();
  const SourceFilter filter{*id, name, true, kind};
  if (auto stored = edit_stored_filters(shared, scene_id, source_id,
                                        [&](std::vector<SourceFilter>& filters) { filters.push_back(filter); });
      !stored)
    return std::move(stored).error();
  if (auto shown = engine.add_source_filter(scene_id, source_id, filter); !shown) return std::move(shown).error();
  return filter.id;
}

Result<void> update_source_filter(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                  const std::string& source_id, const SourceFilter& filter) {
  if (auto stored = edit_stored_filters(shared, scene_id, source_id,
                                        [&](std::vector<SourceFilter>& filters) { upsert_filter(filters, filter); });
      !stored)
    return stored;
  return engine.update_source_filter(scene_id, source_id, filter);
}

Result<void> remove_source_filter(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                  const std::string& source_id, const std::string& filter_id) {
  if (auto stored = edit_stored_filters(
          shared, scene_id, source_id, [&](std::vector<SourceFilter>& filters) { remove_filters(filters, filter_id); });
      !stored)
    return stored;
  return engine.remove_source_filter(scene_id, source_id, filter_id);
}

Result<void> reorder_source_filters(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                    const std::string& source_id, const std::vector<std::string>& filter_ids) {
  if (auto stored = edit_stored_filters(
          shared, scene_id, source_id,
          [&](std::vector<SourceFilter>& filters) { reorder_filters(filters, filter_ids); });
      !stored)
    return stored;
  return engine.reorder_source_filters(scene_id, source_id, filter_ids);
}

// The background mode is stored with the first source of that id in any
// scene and saved (an id that no scene holds stores nothing), then the
// engine's copy takes it. The other two AI switches live nowhere yet.
Result<void> set_background_mode(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                 const std::string& mode) {
  if (auto stored = shared.app_state->write([&](AppState& s) -> Result<void> {
        SceneSource* source = find_source_in_any_scene(s, source_id);
        if (!source) return success();
        source->ai_filters.background_mode = mode;
        return save_app_state(s);
      });
      !stored)
    return stored;
  engine.set_background_mode(source_id, mode);
  return success();
}

void set_noise_suppression(MediaEngine& engine, const std::string& source_id, bool enabled) {
  engine.set_noise_suppression(source_id, enabled);
}

Result<void> set_auto_framing(MediaEngine& engine, const std::string& source_id, bool enabled) {
  return engine.set_auto_framing(source_id, enabled);
}

}  // namespace

namespace {

constexpr ArgSpec kAddFilter[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"name", ArgType::string},
    {"kind", ArgType::filter_kind}
};
constexpr ArgSpec kUpdateFilter[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"filter", ArgType::source_filter}
};
constexpr ArgSpec kRemoveFilter[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"filterId", ArgType::string}
};
constexpr ArgSpec kReorderFilters[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"filterIds", ArgType::string_array}
};
constexpr ArgSpec kBackgroundMode[] = {{"sourceId", ArgType::string}, {"mode", ArgType::string}};
constexpr ArgSpec kSourceEnabled[] = {{"sourceId", ArgType::string}, {"enabled", ArgType::boolean}};

}  // namespace

std::span<const CommandSpec> source_filter_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<add_source_filter>("add_source_filter", kAddFilter, EngineUse::write),
      command_row<update_source_filter>("update_source_filter", kUpdateFilter, EngineUse::write),
      command_row<remove_source_filter>("remove_source_filter", kRemoveFilter, EngineUse::write),
      command_row<reorder_source_filters>("reorder_source_filters", kReorderFilters, EngineUse::write),
      command_row<set_background_mode>("set_background_mode", kBackgroundMode, EngineUse::write),
      command_row<set_noise_suppression>("set_noise_suppression", kSourceEnabled, EngineUse::write),
      command_row<set_auto_framing>("set_auto_framing", kSourceEnabled, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
