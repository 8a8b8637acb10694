// Registration of the command bodies that exist in this tree. Every other
// command of the table answers "command not available: <name>" until its
// subsystem registers its body here.
#pragma once

#include <memory>

#include "app/dispatcher.hpp"
#include "media/capture_readiness.hpp"
#include "platform/webview/dialogs.hpp"

namespace orvex {

// auth_status: the sign-in state, read under the session's read lock.
Result<void> register_auth_status_command(CommandRegistry& registry);
// validate_stream_target: the offline check of a destination.
Result<void> register_stream_target_commands(CommandRegistry& registry);

// get_scenes, get_settings, get_hotkeys: copies of AppState parts.
Result<void> register_state_read_commands(CommandRegistry& registry);

// get_perf_metrics: the figures of the latest performance sample.
Result<void> register_perf_commands(CommandRegistry& registry);

// open_system_permission: acknowledges the page's request and opens nothing.
Result<void> register_system_permission_command(CommandRegistry& registry);

// save_settings, set_performance_mode.
Result<void> register_settings_commands(CommandRegistry& registry);
// set_hotkey, clear_hotkey: saved, then registered with the window's shortcuts.
Result<void> register_hotkey_commands(CommandRegistry& registry);
// list_screens, list_windows, list_games, list_cameras, list_audio_inputs,
// list_audio_outputs, get_capture_readiness.
Result<void> register_capture_list_commands(CommandRegistry& registry);
// pick_image_file: the window's open-file dialog for pictures.
Result<void> register_image_picker_command(CommandRegistry& registry);
// export_stream_diagnostics, list_stream_diagnostics_files, read_stream_diagnostics_file.
Result<void> register_stream_diagnostics_commands(CommandRegistry& registry);
// get_runtime_diagnostics, detect_hw_encoder, get_ai_sidecar_status.
Result<void> register_system_commands(CommandRegistry& registry);

// A registry holding every body above.
std::shared_ptr<CommandRegistry> make_command_registry();

// The AuthStatus answer: {"logged_in": bool, "user": {...} or null}.
std::string auth_status_json(const AuthSession& session);

// {"screen":{...},"window":{...}}
std::string capture_readiness_json(const std::pair<CaptureReadiness, CaptureReadiness>& records);
// The image filter of pick_image_file: "Images" with its extensions as "*.<ext>".
std::vector<platform::webview::FileFilter> image_file_filters();

}  // namespace orvex
