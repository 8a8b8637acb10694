// Audio commands: one value of a source's audio settings at a time, a whole
// block (the settings, or their filters), or the five values of a preset. The source is found by its
// id alone (the first in any scene); the values are kept in their ranges
// (state/source_edits.hpp) on every path, the change is saved, and the
// engine's copy takes it: the programme's sound and a recording's change
// at once, without a new publish.
#include "app/commands/command_families.hpp"
#include "app/commands/scene_lookup.hpp"
#include "media/engine/media_engine.hpp"
#include "state/source_edits.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

// Changes the stored source's audio with `change`, saves, and answers a copy
// of the part that the engine takes (`pick` of the changed audio).
template <class Change, class Pick>
auto store_audio(const SharedState& shared, const std::string& source_id, Change&& change, Pick&& pick)
    -> Result<std::decay_t<decltype(pick(std::declval<AudioSettings&>()))>> {
  // Lookup, change, save and copy run under one write lock, so no other command's edit of the
  // state falls between them. The engine is called by the caller after the lock is released. The
  // lambda spells out its return type because its returns (a failure, an error, the copy) differ
  // in type and could not be deduced.
  return shared.app_state->write(
      [&](AppState& s) -> Result<std::decay_t<decltype(pick(std::declval<AudioSettings&>()))>> {
        SceneSource* source = find_source_in_any_scene(s, source_id);
        if (!source) return fail(source_not_found_text(source_id));
        change(source->audio);
        // Picked after the change, so the engine gets the values as stored, limits applied. It has
        // to be a copy: a reference into the state would be used after the lock is gone.
        auto copy = pick(source->audio);
        // Calls save_app_state directly, since the write lock is already held here;
        // save_under_shared_lock would try to take the same lock again.
        if (auto saved = save_app_state(s); !saved) return std::move(saved).error();
        return copy;
      });
}

// The path for a change to one value of the settings: the caller's lambda edits the stored audio
// in place, and the engine then gets the whole block, so the values that were not edited go along
// as they are stored.
template <class Change>
Result<void> change_audio_settings(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                   Change&& change) {
  auto audio = store_audio(shared, source_id, change, [](AudioSettings& a) { return a; });
  // An unknown source or a failed save ends the command here, before the engine hears of the
  // change.
  if (!audio) return std::move(audio).error();
  return engine.hot_reload_audio_settings(source_id, *audio);
}

// The narrower path for a change to one filter: the lambda sees only the filters, and only the
// filters go to the engine, so gain, mute, sync offset and device are not sent again.
template <class Change>
Result<void> change_audio_filters(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                  Change&& change) {
  // The wrapper turns a change of AudioFilters into the change of AudioSettings that store_audio
  // expects; the second lambda makes the answer an AudioFilters instead of the whole block.
  auto filters = store_audio(
      shared, source_id, [&](AudioSettings& a) { change(a.filters); }, [](AudioSettings& a) { return a.filters; });
  if (!filters) return std::move(filters).error();
  return engine.hot_reload_audio_filters(source_id, *filters);
}

// The value is limited before it is stored, so the state file and the engine hold the same gain,
// which may differ from the one asked for.
Result<void> set_source_audio_gain(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                   float gain_db) {
  return change_audio_settings(engine, shared, source_id,
                               [&](AudioSettings& a) { a.gain_db = clamp_gain_db(gain_db); });
}

// Only the flag changes; the stored gain stays, so unmuting brings back the level from before.
Result<void> set_source_audio_mute(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                   bool mute) {
  return change_audio_settings(engine, shared, source_id, [&](AudioSettings& a) { a.mute = mute; });
}

Result<void> set_source_audio_monitor(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                      bool monitor) {
  return change_audio_settings(engine, shared, source_id, [&](AudioSettings& a) { a.monitor = monitor; });
}

Result<void> set_source_audio_sync_offset(MediaEngine& engine, const SharedState& shared,
                                          const std::string& source_id, std::int32_t offset_ms) {
  return change_audio_settings(engine, shared, source_id,
                               [&](AudioSettings& a) { a.sync_offset_ms = clamp_sync_offset_ms(offset_ms); });
}

// The device id lives in the audio settings, not in the source's `config`, so this goes by hot
// reload and not through reconfigure_source as set_source_camera_device does. The id is stored as
// given.
Result<void> set_source_audio_device(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                     const std::string& device_id) {
  return change_audio_settings(engine, shared, source_id, [&](AudioSettings& a) { a.device_id = device_id; });
}

Result<void> set_source_audio_compressor(MediaEngine& engine, const SharedState& shared,
                                         const std::string& source_id, bool enabled) {
  return change_audio_filters(engine, shared, source_id, [&](AudioFilters& f) { f.compressor = enabled; });
}

Result<void> set_source_audio_limiter(MediaEngine& engine, const SharedState& shared, const std::string& source_id,
                                      bool enabled) {
  return change_audio_filters(engine, shared, source_id, [&](AudioFilters& f) { f.limiter = enabled; });
}

// The threshold is part of the filters, so it takes the filter path although it is a level in dB
// like the gain.
Result<void> set_source_audio_noise_gate(MediaEngine& engine, const SharedState& shared,
                                         const std::string& source_id, float threshold_db) {
  return change_audio_filters(engine, shared, source_id,
                              [&](AudioFilters& f) { f.noise_gate_db = clamp_noise_gate_db(threshold_db); });
}

// Replaces the whole block, filters included, rather than merging it: nothing of the source's
// earlier audio settings is kept.
Result<void> set_source_audio_settings(MediaEngine& engine, const SharedState& shared,
                                       const std::string& source_id, const AudioSettings& settings) {
  auto audio = store_audio(
      shared, source_id, [&](AudioSettings& a) { a = clamped(settings); }, [](AudioSettings& a) { return a; });
  if (!audio) return std::move(audio).error();
  return engine.hot_reload_audio_settings(source_id, *audio);
}

// Replaces all the filters at once and leaves the rest of the audio settings alone.
Result<void> set_source_audio_filters(MediaEngine& engine, const SharedState& shared,
                                      const std::string& source_id, const AudioFilters& filters) {
  auto stored = store_audio(
      shared, source_id, [&](AudioSettings& a) { a.filters = clamped(filters); },
      [](AudioSettings& a) { return a.filters; });
  if (!stored) return std::move(stored).error();
  return engine.hot_reload_audio_filters(source_id, *stored);
}

// A named preset: five values of the settings and their filters, stored
// together and taken by the engine at once.
Result<void> set_source_audio_preset(MediaEngine& engine, const SharedState& shared,
                                     const std::string& source_id, float gain_db, std::int32_t sync_offset_ms,
                                     bool compressor, bool limiter, float noise_gate_db) {
  // One store_audio call means one lock, one save and one engine call for all five values. Going
  // through the single setters would save five times and let the engine play mixtures of the old
  // and the new preset. The preset does not touch mute, monitor or the device, which keep their
  // stored values.
  auto audio = store_audio(
      shared, source_id,
      [&](AudioSettings& a) {
        a.gain_db = clamp_gain_db(gain_db);
        a.sync_offset_ms = clamp_sync_offset_ms(sync_offset_ms);
        a.filters.compressor = compressor;
        a.filters.limiter = limiter;
        a.filters.noise_gate_db = clamp_noise_gate_db(noise_gate_db);
      },
      [](AudioSettings& a) { return a; });
  if (!audio) return std::move(audio).error();
  // The five values span the settings and their filters, so the whole block is sent, not the
  // filters alone.
  return engine.hot_reload_audio_settings(source_id, *audio);
}

}  // namespace

namespace {

// In each of these lists the entries stand in the order of the handler's parameters after `engine`
// and `shared`; keep the two in step when either changes.
constexpr ArgSpec kAudioGain[] = {{"sourceId", ArgType::string}, {"gainDb", ArgType::number}};
constexpr ArgSpec kAudioMute[] = {{"sourceId", ArgType::string}, {"mute", ArgType::boolean}};
constexpr ArgSpec kAudioMonitor[] = {{"sourceId", ArgType::string}, {"monitor", ArgType::boolean}};
// The offset is an i32 because the handler takes whole milliseconds; gain and threshold are floats
// and use `number`.
constexpr ArgSpec kSyncOffset[] = {{"sourceId", ArgType::string}, {"syncOffsetMs", ArgType::i32}};
constexpr ArgSpec kAudioDevice[] = {{"sourceId", ArgType::string}, {"deviceId", ArgType::string}};
// Shared by the compressor and the limiter, whose handlers both take a source id and an on/off
// value.
constexpr ArgSpec kSourceEnabled[] = {{"sourceId", ArgType::string}, {"enabled", ArgType::boolean}};
constexpr ArgSpec kNoiseGate[] = {{"sourceId", ArgType::string}, {"thresholdDb", ArgType::number}};
constexpr ArgSpec kAudioSettings[] = {{"sourceId", ArgType::string}, {"settings", ArgType::audio_settings}};
constexpr ArgSpec kAudioFilters[] = {{"sourceId", ArgType::string}, {"filters", ArgType::audio_filters}};
constexpr ArgSpec kAudioPreset[] = {
    {"sourceId", ArgType::string}, {"gainDb", ArgType::number}, {"syncOffsetMs", ArgType::i32},
    {"compressor", ArgType::boolean}, {"limiter", ArgType::boolean}, {"noiseGateDb", ArgType::number}
};

}  // namespace

std::span<const CommandSpec> source_audio_commands() {
  // Each row asks for the engine with EngineUse::write, since each handler ends in a hot reload on
  // a non-const engine. The table is static because the returned span only points at it and must
  // stay valid after the call.
  static constexpr CommandSpec kRows[] = {
      command_row<set_source_audio_gain>("set_source_audio_gain", kAudioGain, EngineUse::write),
      command_row<set_source_audio_mute>("set_source_audio_mute", kAudioMute, EngineUse::write),
      command_row<set_source_audio_monitor>("set_source_audio_monitor", kAudioMonitor, EngineUse::write),
      command_row<set_source_audio_sync_offset>("set_source_audio_sync_offset", kSyncOffset, EngineUse::write),
      command_row<set_source_audio_device>("set_source_audio_device", kAudioDevice, EngineUse::write),
      command_row<set_source_audio_compressor>("set_source_audio_compressor", kSourceEnabled, EngineUse::write),
      command_row<set_source_audio_limiter>("set_source_audio_limiter", kSourceEnabled, EngineUse::write),
      command_row<set_source_audio_noise_gate>("set_source_audio_noise_gate", kNoiseGate, EngineUse::write),
      command_row<set_source_audio_settings>("set_source_audio_settings", kAudioSettings, EngineUse::write),
      command_row<set_source_audio_filters>("set_source_audio_filters", kAudioFilters, EngineUse::write),
      command_row<set_source_audio_preset>("set_source_audio_preset", kAudioPreset, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
