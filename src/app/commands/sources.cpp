// Source commands: adding, removing, renaming, ordering, activating and
// placing the sources of a scene. The state is changed and saved first; the
// engine step runs after the state lock is released.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/commands/command_families.hpp"
#include "app/commands/scene_lookup.hpp"
#include "app/shell/events.hpp"
#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "state/source_config.hpp"
#include "state/source_placement.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

// The size of the picture a new source of this kind shows before anything is
// set: the first screen or window (what a capture without a target takes),
// the first camera's first mode, a page's default size; 0 x 0 when it is not
// known (an image without a file, a text, a sound input).
std::pair<std::uint32_t, std::uint32_t> first_picture_size(const MediaEngine& engine, SourceKind kind) {
  // Answers 0 x 0 for an empty list, so `front()` is reached only when there is a target to
  // measure.
  auto first_target = [&engine](const std::vector<CaptureTargetInfo>& targets) {
    return targets.empty() ? std::pair<std::uint32_t, std::uint32_t>{0, 0}
                           : engine.capture_target_size(targets.front().id);
  };
  switch (kind) {
    case SourceKind::screen:
      return first_target(engine.list_screens());
    // A game is sized like a window: both take the first entry of the window list.
    case SourceKind::window:
    case SourceKind::game:
      return first_target(engine.list_windows());
    case SourceKind::camera: {
      auto cameras = engine.list_cameras();
      // Each test guards the one after it: the listing may have failed, found no camera, or found
      // one that reports no modes.
      if (!cameras || cameras->empty() || cameras->front().resolutions.empty()) return {0, 0};
      return cameras->front().resolutions.front();
    }
    case SourceKind::browser: {
      // Reading an empty object leaves the page's settings at their defaults, so the size given
      // here follows those defaults without a second copy of the numbers.
      const BrowserSourceConfig page = BrowserSourceConfig::read(JsonValue::object());
      return {page.width, page.height};
    }
    default:
      return {0, 0};
  }
}

// Builds the record only; nothing is stored or started here. Fields that are not set below keep
// the defaults of SceneSource. It fails only when no id could be made.
Result<SceneSource> new_source(SourceKind kind, const std::string& name, Transform placement) {
  auto id = new_uuid_v4();
  if (!id) return std::move(id).error();
  SceneSource source;
  source.id = std::move(*id);
  source.name = name;
  source.kind = kind;
  source.transform = placement;
  return source;
}

// Builds the source, stores it in the scene, then starts it in the engine, and answers the new id.
// When the engine refuses, the stored entry is taken out again, so the event and the log line are
// reached only for a source that is both stored and running.
Result<std::string> add_source(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events,
                               const std::string& scene_id, SourceKind kind, const std::string& name) {
  // A new picture lands at its own aspect ratio, fitted inside the canvas.
  const OutputSettings canvas = shared.app_state->read([](const AppState& s) { return s.settings.output; });
  // The engine is asked for sizes outside the state lock. `canvas` is a copy, so a change of the
  // output settings from here on does not alter this placement.
  const auto [width, height] = first_picture_size(engine, kind);
  auto made = new_source(kind, name, fitted_placement(width, height, canvas.width, canvas.height));
  if (!made) return std::move(made).error();
  // A new sound input takes the system's default input as its device, as
  // stored as the page shows it.
  if (kind == SourceKind::audio_input) made->audio.device_id = engine.default_audio_input();
  // From here the record is fixed: the scene, the engine and the undo step below all work from
  // this one value and its id.
  const SceneSource source = std::move(*made);
  auto stored = shared.app_state->write([&](AppState& s) -> Result<void> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fail(scene_not_found_text(scene_id));
    scene->sources.push_back(source);
    return save_app_state(s);
  });
  if (!stored) return std::move(stored).error();

  if (auto started = engine.add_source(scene_id, source); !started) {
    // A capture that cannot run leaves no source behind.
    shared.app_state->write([&](AppState& s) {
      // The lock was released while the engine started, so the scene has to be looked up again. If
      // it has been deleted since, there is nothing left to undo.
      Scene* scene = find_scene(s, scene_id);
      if (!scene) return;
      // Erased by id, not by taking the last entry, because another command may have added or
      // reordered sources in the meantime.
      std::erase_if(scene->sources, [&](const SceneSource& x) { return x.id == source.id; });
      (void)save_app_state(s);
    });
    // The caller gets the engine's error, whatever came of saving the undo.
    return std::move(started).error();
  }
  emit_event(events, "source:added", JsonValue::array({scene_id, source.id}));
  log::info(log::kProgramLogTarget, "Source added to {}: {}", scene_id, source.id);
  return source.id;
}

// Takes the source out of one scene and stops its capture only when no scene holds it any more.
// With a source in scenes A and B, removing it from A gives removed = true and still_held = true,
// and the engine is left alone; removing it from B then gives still_held = false and the engine
// drops it. An id the scene does not hold is no error: the engine is not called, but the event is
// still sent.
Result<void> remove_source(MediaEngine& engine, const SharedState& shared, app::EventEmitter& events,
                           const std::string& scene_id, const std::string& source_id) {
  // Both answers are found under the same lock, so they describe one moment of the state; the
  // engine step after the lock relies on that.
  struct Removal {
    bool removed = false;
    bool still_held = false;
  };
  auto removal = shared.app_state->write([&](AppState& s) -> Result<Removal> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fail(scene_not_found_text(scene_id));
    Removal out;
    out.removed = std::erase_if(scene->sources, [&](const SceneSource& x) { return x.id == source_id; }) > 0;
    // Asked after the erase, so the entry just taken out does not count as a holder.
    out.still_held = any_scene_holds_source(s, source_id);
    if (auto saved = save_app_state(s); !saved) return std::move(saved).error();
    return out;
  });
  if (!removal) return std::move(removal).error();
  // The engine's capture of a source that some scene still shows keeps running.
  if (removal->removed && !removal->still_held) engine.remove_source(source_id);
  emit_event(events, "source:removed", JsonValue::array({scene_id, source_id}));
  return success();
}

// The name lives only in the stored state, so no engine step follows. Unlike the other edits here,
// the change and the save are two steps: the save runs after the write lock is released, and is
// skipped when the scene or source was not found.
Result<void> rename_source(const SharedState& shared, const std::string& scene_id, const std::string& source_id,
                           const std::string& new_name) {
  auto renamed = shared.app_state->write([&](AppState& s) -> Result<void> {
    auto source = find_scene_source(s, scene_id, source_id);
    if (!source) return std::move(source).error();
    (*source)->name = new_name;
    return success();
  });
  if (!renamed) return renamed;
  return save_under_shared_lock(shared);
}

// Sorts the stored list, then hands the engine the order read back from that list and not the ids
// of the request. Both sides therefore agree even when `ordered_ids` does not match the scene's
// sources exactly.
Result<void> reorder_sources(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                             const std::vector<std::string>& ordered_ids) {
  auto order = shared.app_state->write([&](AppState& s) -> Result<std::vector<std::string>> {
    Scene* scene = find_scene(s, scene_id);
    if (!scene) return fail(scene_not_found_text(scene_id));
    // The list is moved out and assigned back; the write lock keeps readers from seeing the scene
    // without its sources in between.
    scene->sources = ordered_by_ids(std::move(scene->sources), ordered_ids);
    std::vector<std::string> ids;
    for (const SceneSource& source : scene->sources) ids.push_back(source.id);
    return ids;
  });
  if (!order) return std::move(order).error();
  // The engine takes the new order only once it has been saved; a failed save ends the command
  // here.
  if (auto saved = save_under_shared_lock(shared); !saved) return saved;
  return engine.apply_source_order(scene_id, *order);
}

// Works without a scene id: the source is searched across the scenes, and an unknown id fails
// before the engine is called. Both switches are overwritten together, so a caller that changes
// one must send the present value of the other too.
Result<void> set_source_activation(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                   bool preview_enabled, bool on_air_enabled) {
  auto saved = shared.app_state->write([&](AppState& s) -> Result<void> {
    SceneSource* source = find_source_in_any_scene(s, source_id);
    if (!source) return fail(source_not_found_text(source_id));
    source->preview_enabled = preview_enabled;
    source->on_air_enabled = on_air_enabled;
    return save_app_state(s);
  });
  if (!saved) return saved;
  return engine.set_source_activation(source_id, preview_enabled, on_air_enabled);
}

// The shortest plain decimal that reads back to the same float: no exponent,
// "-0" for a negative zero, "inf" and "-inf" for the infinities.
std::string transform_number_text(float value) {
  // Large enough for any float in this form: the largest has 39 digits before the point, and the
  // smallest positive one, 1e-45, takes 47 characters.
  char buffer[128];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  // `to_chars` writes no terminating zero, so the text is cut at `end`.
  return std::string(buffer, end);
}

Result<Transform> checked_transform(Transform t) {
  if (!(std::isfinite(t.width) && t.width > 0))
    return fail(fmt::format("Invalid transform.width: {}", transform_number_text(t.width)));
  if (!(std::isfinite(t.height) && t.height > 0))
    return fail(fmt::format("Invalid transform.height: {}", transform_number_text(t.height)));
  if (!std::isfinite(t.x) || !std::isfinite(t.y))
    return fail(fmt::format("Invalid transform position: ({}, {})", transform_number_text(t.x),
                            transform_number_text(t.y)));
  if (!std::isfinite(t.rotation))
    return fail(fmt::format("Invalid transform.rotation: {}", transform_number_text(t.rotation)));
  // Not-a-number opacity reads as fully transparent.
  t.opacity = std::isnan(t.opacity) ? 0.0f : std::clamp(t.opacity, 0.0f, 1.0f);
  return t;
}

// The check comes first, so a refused transform reaches neither the state nor the engine.
// Afterwards only the checked copy is used, which gives both the same clamped opacity; `requested`
// must not be passed on.
Result<void> update_source_transform(MediaEngine& engine, const SharedState& shared, const std::string& scene_id,
                                     const std::string& source_id, const Transform& requested) {
  auto checked = checked_transform(requested);
  if (!checked) return std::move(checked).error();
  const Transform transform = *checked;
  auto saved = shared.app_state->write([&](AppState& s) -> Result<void> {
    auto source = find_scene_source(s, scene_id, source_id);
    if (!source) return std::move(source).error();
    (*source)->transform = transform;
    return save_app_state(s);
  });
  if (!saved) return saved;
  return engine.apply_source_transform(scene_id, source_id, transform);
}

}  // namespace

namespace {

// The entries stand in the order of the parameters of `add_source` that follow the engine, the
// state and the events. Keep the two in step when either changes.
constexpr ArgSpec kAddSource[] = {
    {"sceneId", ArgType::string}, {"kind", ArgType::source_kind}, {"name", ArgType::string}
};
constexpr ArgSpec kSceneSource[] = {{"sceneId", ArgType::string}, {"sourceId", ArgType::string}};
constexpr ArgSpec kRenameSource[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"newName", ArgType::string}
};
constexpr ArgSpec kReorderSources[] = {{"sceneId", ArgType::string}, {"orderedIds", ArgType::string_array}};
constexpr ArgSpec kActivation[] = {
    {"sourceId", ArgType::string}, {"previewEnabled", ArgType::boolean}, {"onAirEnabled", ArgType::boolean}
};
constexpr ArgSpec kTransform[] = {
    {"sceneId", ArgType::string}, {"sourceId", ArgType::string}, {"transform", ArgType::transform}
};

}  // namespace

// Ties each command name to its function, its arguments and its use of the engine. Only
// `rename_source` is marked as using none, as it takes no engine. The table is static, so the
// returned span stays valid after the call.
std::span<const CommandSpec> source_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<add_source>("add_source", kAddSource, EngineUse::write),
      command_row<remove_source>("remove_source", kSceneSource, EngineUse::write),
      command_row<rename_source>("rename_source", kRenameSource, EngineUse::none),
      command_row<reorder_sources>("reorder_sources", kReorderSources, EngineUse::write),
      command_row<set_source_activation>("set_source_activation", kActivation, EngineUse::write),
      command_row<update_source_transform>("update_source_transform", kTransform, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
