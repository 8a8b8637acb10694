// Registration of the command bodies that exist in this tree. Every other
// command of the table answers "command not available: <name>" until its
// subsystem registers its body here.
#pragma once

#include <memory>

#include "app/dispatcher.hpp"
#include "auth/sign_in.hpp"

namespace orvex {

// auth_status: the sign-in state, read under the session's read lock.
Result<void> register_auth_status_command(CommandRegistry& registry);
// auth_login, auth_logout: the browser sign-in and the sign-out. The browser
// is opened with `open_url` (the desktop's default browser when not given).
Result<void> register_auth_login_commands(CommandRegistry& registry, UrlOpener open_url);
Result<void> register_auth_session_commands(CommandRegistry& registry);
// validate_stream_target: the offline check of a destination.
Result<void> register_stream_target_commands(CommandRegistry& registry);

// get_scenes, get_settings, get_hotkeys: copies of AppState parts.
Result<void> register_state_read_commands(CommandRegistry& registry);

// get_perf_metrics: the figures of the latest performance sample.
Result<void> register_perf_commands(CommandRegistry& registry);

// open_system_permission: acknowledges the page's request and opens nothing.
Result<void> register_system_permission_command(CommandRegistry& registry);

// A registry holding every body above.
std::shared_ptr<CommandRegistry> make_command_registry();

}  // namespace orvex
