// Registration of the command bodies that exist in this tree. Every other
// command of the table answers "command not available: <name>" until its
// subsystem registers its body here.
#pragma once

#include <memory>

#include "app/dispatcher.hpp"

namespace orvex {

// auth_status: the sign-in state, read under the session's read lock.
Result<void> register_auth_status_command(CommandRegistry& registry);
// validate_stream_target: the offline check of a destination.
Result<void> register_stream_target_commands(CommandRegistry& registry);

// get_scenes, get_settings, get_hotkeys: copies of AppState parts.
Result<void> register_state_read_commands(CommandRegistry& registry);

// create_scene, rename_scene, duplicate_scene, delete_scene, set_active_scene.
Result<void> register_scene_commands(CommandRegistry& registry);
// add_source, remove_source, rename_source, reorder_sources,
// set_source_activation, update_source_transform.
Result<void> register_source_commands(CommandRegistry& registry);

// get_perf_metrics: the figures of the latest performance sample.
Result<void> register_perf_commands(CommandRegistry& registry);

// open_system_permission: acknowledges the page's request and opens nothing.
Result<void> register_system_permission_command(CommandRegistry& registry);

// A registry holding every body above.
std::shared_ptr<CommandRegistry> make_command_registry();

// The AuthStatus answer: {"logged_in": bool, "user": {...} or null}.
std::string auth_status_json(const AuthSession& session);

}  // namespace orvex
