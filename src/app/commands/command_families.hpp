// The command bodies, one file per command family under src/app/commands/.
// Each family file ends with the family's rows, each row holding its body
// (command_body.hpp says how a body is written); the families are listed once
// here, and the table (app/dispatch/command_table.hpp) joins them in that order.
#pragma once

#include <span>

#include "app/rows/command_row.hpp"

namespace orvex {

// Every family of commands, in the order of the table: a family is one line
// here and the rows at the end of its own file.
#define ORVEX_COMMAND_FAMILIES(FAMILY) \
  FAMILY(scene_commands)               \
  FAMILY(source_commands)              \
  FAMILY(source_config_commands)       \
  FAMILY(source_filter_commands)       \
  FAMILY(source_audio_commands)        \
  FAMILY(capture_list_commands)        \
  FAMILY(stream_commands)              \
  FAMILY(stream_diagnostics_commands)  \
  FAMILY(preview_commands)             \
  FAMILY(recording_commands)           \
  FAMILY(studio_mode_commands)         \
  FAMILY(settings_commands)            \
  FAMILY(hotkey_commands)              \
  FAMILY(auth_commands)                \
  FAMILY(system_commands)

// A family's rows.
using CommandFamily = std::span<const CommandSpec> (*)();

#define ORVEX_DECLARE_COMMAND_FAMILY(name) std::span<const CommandSpec> name();
ORVEX_COMMAND_FAMILIES(ORVEX_DECLARE_COMMAND_FAMILY)
#undef ORVEX_DECLARE_COMMAND_FAMILY

#define ORVEX_LIST_COMMAND_FAMILY(name) name,
inline constexpr CommandFamily kCommandFamilies[] = {ORVEX_COMMAND_FAMILIES(ORVEX_LIST_COMMAND_FAMILY)};
#undef ORVEX_LIST_COMMAND_FAMILY

#undef ORVEX_COMMAND_FAMILIES

}  // namespace orvex
