/*
 * Holds the fixed table of commands the page can call, built at compile time. Each row joins a
 * name to a list of argument specs, a flag, its use of the engine and, where given, a lane. The
 * spec lists come first because the rows refer to them, and several rows may share one list.
 * find_command turns a name into a pointer to its row, and command_index turns such a row into its
 * position. Nothing here changes at run time, so lookups need no lock.
 */
#include "app/command_table.hpp"

#include <array>

namespace orvex {

namespace {

using T = ArgType;
using E = EngineUse;
using L = Lane;

// In each list the order counts as well as the keys: read_command_args returns the values in this
// order, so moving an entry changes which position a command body finds it at. This also decides
// which key is reported when several are bad.
constexpr ArgSpec kName[] = {{"name", T::string}};
// Shared by delete_scene, duplicate_scene and set_active_scene; a key added here becomes required
// for all three.
constexpr ArgSpec kSceneId[] = {{"sceneId", T::string}};
constexpr ArgSpec kRenameScene[] = {{"sceneId", T::string}, {"newName", T::string}};
constexpr ArgSpec kAddSource[] = {{"sceneId", T::string}, {"kind", T::source_kind}, {"name", T::string}};
constexpr ArgSpec kSceneSource[] = {{"sceneId", T::string}, {"sourceId", T::string}};
constexpr ArgSpec kRenameSource[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"newName", T::string}};
constexpr ArgSpec kTransform[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"transform", T::transform}};
constexpr ArgSpec kReorderSources[] = {{"sceneId", T::string}, {"orderedIds", T::string_array}};
// `any` passes the config through unread, so a value of the wrong shape is not refused at this
// stage, unlike the typed arguments of the other lists.
constexpr ArgSpec kSourceConfig[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"config", T::any}};
constexpr ArgSpec kCaptureTarget[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"targetId", T::string}};
constexpr ArgSpec kCameraDevice[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"deviceId", T::string}};
constexpr ArgSpec kActivation[] = {
    {"sourceId", T::string}, {"previewEnabled", T::boolean}, {"onAirEnabled", T::boolean}};
// Used by start_stream, validate_stream_target and stream_dry_run, so all three refuse a malformed
// target in the same way, before their bodies run.
constexpr ArgSpec kTarget[] = {{"target", T::rtmp_target}};
constexpr ArgSpec kPath[] = {{"path", T::string}};
constexpr ArgSpec kBackgroundMode[] = {{"sourceId", T::string}, {"mode", T::string}};
// Shared by noise suppression, auto framing, the compressor and the limiter, which all take one
// source and one switch.
constexpr ArgSpec kSourceEnabled[] = {{"sourceId", T::string}, {"enabled", T::boolean}};
constexpr ArgSpec kAudioSettings[] = {{"sourceId", T::string}, {"settings", T::audio_settings}};
constexpr ArgSpec kAudioFilters[] = {{"sourceId", T::string}, {"filters", T::audio_filters}};
constexpr ArgSpec kAudioDevice[] = {{"sourceId", T::string}, {"deviceId", T::string}};
constexpr ArgSpec kAudioGain[] = {{"sourceId", T::string}, {"gainDb", T::number}};
constexpr ArgSpec kAudioMute[] = {{"sourceId", T::string}, {"mute", T::boolean}};
constexpr ArgSpec kAudioMonitor[] = {{"sourceId", T::string}, {"monitor", T::boolean}};
constexpr ArgSpec kSyncOffset[] = {{"sourceId", T::string}, {"syncOffsetMs", T::i32}};
constexpr ArgSpec kNoiseGate[] = {{"sourceId", T::string}, {"thresholdDb", T::number}};
// Six values, read as string, float, 32-bit integer, two booleans and a float. The compressor and
// limiter entries have the same type, as do the two dB values, so swapping either pair here would
// still compile and read without an error but would exchange their positions.
constexpr ArgSpec kAudioPreset[] = {{"sourceId", T::string},    {"gainDb", T::number},   {"syncOffsetMs", T::i32},
                                    {"compressor", T::boolean}, {"limiter", T::boolean}, {"noiseGateDb", T::number}};
constexpr ArgSpec kSettings[] = {{"settings", T::app_settings}};
constexpr ArgSpec kEnabled[] = {{"enabled", T::boolean}};
// As a u8, fps takes 0 to 255: 60 passes and 256 is refused. Zero gets through the reader as well,
// and so does a previewWidth of 0.
constexpr ArgSpec kStartPreview[] = {{"sceneId", T::string}, {"fps", T::u8}, {"previewWidth", T::u32}};
constexpr ArgSpec kPreviewSceneId[] = {{"previewSceneId", T::string}};
constexpr ArgSpec kTransitionConfig[] = {{"config", T::transition_config}};
constexpr ArgSpec kBinding[] = {{"binding", T::hotkey_binding}};
constexpr ArgSpec kAction[] = {{"action", T::string}};
constexpr ArgSpec kAddFilter[] = {
    {"sceneId", T::string}, {"sourceId", T::string}, {"name", T::string}, {"kind", T::filter_kind}};
constexpr ArgSpec kRemoveFilter[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"filterId", T::string}};
constexpr ArgSpec kUpdateFilter[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"filter", T::source_filter}};
constexpr ArgSpec kReorderFilters[] = {
    {"sceneId", T::string}, {"sourceId", T::string}, {"filterIds", T::string_array}};
constexpr ArgSpec kPermission[] = {{"permission", T::string}};

// With no specs there is nothing to look up, so read_command_args returns an empty list whatever
// the page sent, even if it is not an object.
constexpr std::span<const ArgSpec> kNone{};

// The array size is fixed by kCommandCount, so adding or removing a row means changing that
// constant too. Extra rows do not compile, but too few would leave empty rows at the end. A row
// that names no lane takes the default of CommandSpec. Each row whose flag is false also has
// E::none; the rows that read or write the engine all have true. The order of rows matters as
// well, because command_index reports positions in this array.
constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"get_scenes", kNone, true, E::none},
    {"get_active_scene", kNone, true, E::none},
    {"create_scene", kName, true, E::none},
    {"rename_scene", kRenameScene, true, E::none},
    {"delete_scene", kSceneId, true, E::write},
    {"duplicate_scene", kSceneId, true, E::none},
    {"set_active_scene", kSceneId, true, E::write},
    {"add_source", kAddSource, true, E::write},
    {"remove_source", kSceneSource, true, E::write},
    {"rename_source", kRenameSource, true, E::none},
    {"update_source_transform", kTransform, true, E::write},
    {"reorder_sources", kReorderSources, true, E::write},
    {"update_source_config", kSourceConfig, true, E::write},
    {"set_source_capture_target", kCaptureTarget, true, E::write},
    {"set_source_camera_device", kCameraDevice, true, E::write},
    {"set_source_activation", kActivation, true, E::write},
    {"get_capture_readiness", kNone, true, E::read},
    {"list_screens", kNone, true, E::read},
    {"list_windows", kNone, true, E::read},
    {"list_games", kNone, true, E::read},
    {"list_cameras", kNone, true, E::read},
    {"list_audio_inputs", kNone, true, E::read},
    {"list_audio_outputs", kNone, true, E::none},
    {"start_stream", kTarget, true, E::write},
    {"stop_stream", kNone, true, E::write},
    {"get_stream_status", kNone, true, E::read, L::poll},
    {"validate_stream_target", kTarget, false, E::none},
    {"stream_dry_run", kTarget, false, E::none, L::slow},
    {"export_stream_diagnostics", kNone, true, E::read},
    {"read_stream_diagnostics_file", kPath, false, E::none},
    {"list_stream_diagnostics_files", kNone, false, E::none},
    {"set_background_mode", kBackgroundMode, true, E::write},
    {"set_noise_suppression", kSourceEnabled, true, E::write},
    {"set_auto_framing", kSourceEnabled, true, E::write},
    {"get_ai_sidecar_status", kNone, false, E::none},
    {"set_source_audio_settings", kAudioSettings, true, E::write},
    {"set_source_audio_filters", kAudioFilters, true, E::write},
    {"set_source_audio_device", kAudioDevice, true, E::write},
    {"set_source_audio_gain", kAudioGain, true, E::write},
    {"set_source_audio_mute", kAudioMute, true, E::write},
    {"set_source_audio_monitor", kAudioMonitor, true, E::write},
    {"set_source_audio_sync_offset", kSyncOffset, true, E::write},
    {"set_source_audio_compressor", kSourceEnabled, true, E::write},
    {"set_source_audio_limiter", kSourceEnabled, true, E::write},
    {"set_source_audio_noise_gate", kNoiseGate, true, E::write},
    {"set_source_audio_preset", kAudioPreset, true, E::write},
    {"get_settings", kNone, true, E::none},
    {"save_settings", kSettings, true, E::write},
    {"set_performance_mode", kEnabled, true, E::write},
    {"get_perf_metrics", kNone, true, E::none, L::poll},
    {"detect_hw_encoder", kNone, false, E::none, L::slow},
    {"start_preview", kStartPreview, true, E::write},
    {"stop_preview", kNone, true, E::write},
    {"pick_image_file", kNone, false, E::none, L::slow},
    {"start_recording", kNone, true, E::write},
    {"stop_recording", kNone, true, E::write},
    {"get_recording_status", kNone, true, E::read, L::poll},
    {"enable_studio_mode", kPreviewSceneId, true, E::write},
    {"disable_studio_mode", kNone, true, E::write},
    {"cut_to_program", kNone, true, E::write},
    {"swap_preview_program", kNone, true, E::write},
    {"set_transition_config", kTransitionConfig, true, E::write},
    {"get_hotkeys", kNone, true, E::none},
    {"set_hotkey", kBinding, true, E::none},
    {"clear_hotkey", kAction, true, E::none},
    {"add_source_filter", kAddFilter, true, E::write},
    {"remove_source_filter", kRemoveFilter, true, E::write},
    {"update_source_filter", kUpdateFilter, true, E::write},
    {"reorder_source_filters", kReorderFilters, true, E::write},
    {"open_system_permission", kPermission, false, E::none, L::slow},
    {"get_runtime_diagnostics", kNone, true, E::read, L::slow},
    {"auth_login", kNone, true, E::none, L::slow},
    {"auth_logout", kNone, true, E::none, L::slow},
    {"auth_status", kNone, true, E::none, L::caller},
}};

}  // namespace

// The span views static storage, so it and pointers to its rows stay valid for the whole run.
std::span<const CommandSpec> command_table() { return kCommands; }

// Finds a row by exact, case-sensitive name and returns null for an unknown one. If two rows had
// the same name, the first would win.
const CommandSpec* find_command(std::string_view name) {
  // These are the lengths of the shortest and longest names in the table: get_scenes has 10
  // characters and list_stream_diagnostics_files has 29. A new name outside this range would never
  // be found unless the bounds are widened with it.
  if (name.size() < 10 || name.size() > 29) return nullptr;
  for (const auto& spec : kCommands) {
    // The loop variable must stay a reference: the address returned is that of the row in the
    // table, which command_index relies on, and not that of a copy that ends with the loop.
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

// Works by pointer distance, so spec must be a row of this very table, as given by command_table
// or find_command; a copied CommandSpec would give a meaningless number. The row of get_scenes
// gives 0 and that of create_scene gives 2.
std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands.data()); }

}  // namespace orvex
