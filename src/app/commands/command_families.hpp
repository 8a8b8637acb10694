// The command bodies, one file per command family under src/app/commands/.
// Each family file ends with its registration function, which adds the
// family's bodies to the registry by their table rows (command_registry.hpp
// says how a body is written). A command whose body is not registered answers
// "command not available: <name>".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/command_registry.hpp"

namespace orvex {

void register_scene_commands(CommandRegistry& commands);
void register_source_commands(CommandRegistry& commands);
void register_source_config_commands(CommandRegistry& commands);
void register_source_filter_commands(CommandRegistry& commands);
void register_source_audio_commands(CommandRegistry& commands);
void register_capture_list_commands(CommandRegistry& commands);
void register_stream_commands(CommandRegistry& commands);
void register_stream_diagnostics_commands(CommandRegistry& commands);
void register_preview_commands(CommandRegistry& commands);
void register_recording_commands(CommandRegistry& commands);
void register_studio_mode_commands(CommandRegistry& commands);
void register_settings_commands(CommandRegistry& commands);
void register_hotkey_commands(CommandRegistry& commands);
void register_auth_commands(CommandRegistry& commands);
// The same with another way to open the sign-in page than the desktop's
// default browser.
void register_auth_commands_with_opener(CommandRegistry& commands,
                                        std::function<Result<void>(const std::string&)> open_url);
void register_system_commands(CommandRegistry& commands);

// A key typed into the url of a target without a key ("rtmp://host/app/KEY")
// moved into the key field ("rtmp://host/app" and "KEY"), so that it is stored
// protected; only when the publish address stays the same. True when moved.
bool move_key_out_of_url(RtmpTarget& target);
// The same for every target of the settings, with a log line (without the key)
// for each; true when any key moved.
bool move_keys_out_of_urls(AppSettings& settings);

// Every family above.
void register_all_commands(CommandRegistry& commands);

// A registry filled by `register_bodies`, or the first registration that
// failed (an unknown name, a second body, a body that does not fit its row).
Result<std::shared_ptr<const CommandRegistry>> build_command_registry(
    const std::function<void(CommandRegistry&)>& register_bodies = register_all_commands);

// The registry of every family; a failed registration is a programming error
// and ends the process (status 101) with its text on standard error.
std::shared_ptr<const CommandRegistry> make_command_registry();

}  // namespace orvex
