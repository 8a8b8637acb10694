// The command bodies, one file per command family under src/app/commands/.
// Each family file ends with the family's rows, each row holding its body
// (command_body.hpp says how a body is written); command_table() joins them.
#pragma once

#include <span>

#include "app/rows/command_table.hpp"

namespace orvex {

std::span<const CommandSpec> scene_commands();
std::span<const CommandSpec> source_commands();
std::span<const CommandSpec> source_config_commands();
std::span<const CommandSpec> source_filter_commands();
std::span<const CommandSpec> source_audio_commands();
std::span<const CommandSpec> capture_list_commands();
std::span<const CommandSpec> stream_commands();
std::span<const CommandSpec> stream_diagnostics_commands();
std::span<const CommandSpec> preview_commands();
std::span<const CommandSpec> recording_commands();
std::span<const CommandSpec> studio_mode_commands();
std::span<const CommandSpec> settings_commands();
std::span<const CommandSpec> hotkey_commands();
std::span<const CommandSpec> auth_commands();
std::span<const CommandSpec> system_commands();

}  // namespace orvex
