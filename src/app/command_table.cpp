#include "app/command_table.hpp"

#include <array>

namespace orvex {

namespace {

using T = ArgType;

constexpr ArgSpec kName[] = {{"name", T::string}};
constexpr ArgSpec kSceneId[] = {{"sceneId", T::string}};
constexpr ArgSpec kRenameScene[] = {{"sceneId", T::string}, {"newName", T::string}};
constexpr ArgSpec kAddSource[] = {{"sceneId", T::string}, {"kind", T::source_kind}, {"name", T::string}};
constexpr ArgSpec kSceneSource[] = {{"sceneId", T::string}, {"sourceId", T::string}};
constexpr ArgSpec kRenameSource[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"newName", T::string}};
constexpr ArgSpec kTransform[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"transform", T::transform}};
constexpr ArgSpec kReorderSources[] = {{"sceneId", T::string}, {"orderedIds", T::string_array}};
constexpr ArgSpec kSourceConfig[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"config", T::any}};
constexpr ArgSpec kCaptureTarget[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"targetId", T::string}};
constexpr ArgSpec kCameraDevice[] = {{"sceneId", T::string}, {"sourceId", T::string}, {"deviceId", T::string}};
constexpr ArgSpec kActivation[] = {
    {"sourceId", T::string}, {"previewEnabled", T::boolean}, {"onAirEnabled", T::boolean}};
constexpr ArgSpec kTarget[] = {{"target", T::rtmp_target}};
constexpr ArgSpec kPath[] = {{"path", T::string}};
constexpr ArgSpec kBackgroundMode[] = {{"sourceId", T::string}, {"mode", T::string}};
constexpr ArgSpec kSourceEnabled[] = {{"sourceId", T::string}, {"enabled", T::boolean}};
constexpr ArgSpec kAudioSettings[] = {{"sourceId", T::string}, {"settings", T::audio_settings}};
constexpr ArgSpec kAudioFilters[] = {{"sourceId", T::string}, {"filters", T::audio_filters}};
constexpr ArgSpec kAudioDevice[] = {{"sourceId", T::string}, {"deviceId", T::string}};
constexpr ArgSpec kAudioGain[] = {{"sourceId", T::string}, {"gainDb", T::number}};
constexpr ArgSpec kAudioMute[] = {{"sourceId", T::string}, {"mute", T::boolean}};
constexpr ArgSpec kAudioMonitor[] = {{"sourceId", T::string}, {"monitor", T::boolean}};
constexpr ArgSpec kSyncOffset[] = {{"sourceId", T::string}, {"syncOffsetMs", T::i32}};
constexpr ArgSpec kNoiseGate[] = {{"sourceId", T::string}, {"thresholdDb", T::number}};
constexpr ArgSpec kSettings[] = {{"settings", T::app_settings}};
constexpr ArgSpec kEnabled[] = {{"enabled", T::boolean}};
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

constexpr std::span<const ArgSpec> kNone{};

constexpr std::array<CommandSpec, kCommandCount> kCommands = {{
    {"get_scenes", kNone},
    {"create_scene", kName},
    {"rename_scene", kRenameScene},
    {"delete_scene", kSceneId},
    {"duplicate_scene", kSceneId},
    {"set_active_scene", kSceneId},
    {"add_source", kAddSource},
    {"remove_source", kSceneSource},
    {"rename_source", kRenameSource},
    {"update_source_transform", kTransform},
    {"reorder_sources", kReorderSources},
    {"update_source_config", kSourceConfig},
    {"set_source_capture_target", kCaptureTarget},
    {"set_source_camera_device", kCameraDevice},
    {"set_source_activation", kActivation},
    {"get_capture_readiness", kNone},
    {"list_screens", kNone},
    {"list_windows", kNone},
    {"list_games", kNone},
    {"list_cameras", kNone},
    {"list_audio_inputs", kNone},
    {"list_audio_outputs", kNone},
    {"start_stream", kTarget},
    {"stop_stream", kNone},
    {"get_stream_status", kNone},
    {"validate_stream_target", kTarget, false},
    {"stream_dry_run", kTarget, false},
    {"export_stream_diagnostics", kNone},
    {"read_stream_diagnostics_file", kPath, false},
    {"list_stream_diagnostics_files", kNone, false},
    {"set_background_mode", kBackgroundMode},
    {"set_noise_suppression", kSourceEnabled},
    {"set_auto_framing", kSourceEnabled},
    {"get_ai_sidecar_status", kNone, false},
    {"set_source_audio_settings", kAudioSettings},
    {"set_source_audio_filters", kAudioFilters},
    {"set_source_audio_device", kAudioDevice},
    {"set_source_audio_gain", kAudioGain},
    {"set_source_audio_mute", kAudioMute},
    {"set_source_audio_monitor", kAudioMonitor},
    {"set_source_audio_sync_offset", kSyncOffset},
    {"set_source_audio_compressor", kSourceEnabled},
    {"set_source_audio_limiter", kSourceEnabled},
    {"set_source_audio_noise_gate", kNoiseGate},
    {"get_settings", kNone},
    {"save_settings", kSettings},
    {"set_performance_mode", kEnabled},
    {"get_perf_metrics", kNone},
    {"detect_hw_encoder", kNone, false},
    {"start_preview", kStartPreview},
    {"stop_preview", kNone},
    {"pick_image_file", kNone, false},
    {"start_recording", kNone},
    {"stop_recording", kNone},
    {"get_recording_status", kNone},
    {"enable_studio_mode", kPreviewSceneId},
    {"disable_studio_mode", kNone},
    {"cut_to_program", kNone},
    {"swap_preview_program", kNone},
    {"set_transition_config", kTransitionConfig},
    {"get_hotkeys", kNone},
    {"set_hotkey", kBinding},
    {"clear_hotkey", kAction},
    {"add_source_filter", kAddFilter},
    {"remove_source_filter", kRemoveFilter},
    {"update_source_filter", kUpdateFilter},
    {"reorder_source_filters", kReorderFilters},
    {"open_system_permission", kPermission, false},
    {"get_runtime_diagnostics", kNone},
    {"auth_login", kNone},
    {"auth_logout", kNone},
    {"auth_status", kNone},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < 10 || name.size() > 29) return nullptr;
  for (const auto& spec : kCommands) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

std::size_t command_index(const CommandSpec& spec) { return static_cast<std::size_t>(&spec - kCommands.data()); }

}  // namespace orvex
