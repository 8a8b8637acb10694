/*
 * Creates a command registry, fills it and hands it out as const. build_command_registry returns a
 * failure to its caller, while make_command_registry prints it and ends the process. Registration
 * must be finished before the status is checked.
 */
#include "app/commands/command_families.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvex {

void register_all_commands(CommandRegistry& commands) {
  for (auto family : {register_scene_commands, register_source_commands, register_source_config_commands,
                      register_source_filter_commands,
                      register_source_audio_commands, register_capture_list_commands, register_stream_commands,
                      register_stream_diagnostics_commands, register_preview_commands, register_recording_commands,
                      register_studio_mode_commands, register_settings_commands, register_hotkey_commands,
                      register_auth_commands, register_system_commands})
    family(commands);
}

Result<std::shared_ptr<const CommandRegistry>> build_command_registry(
    const std::function<void(CommandRegistry&)>& register_bodies) {
  auto registry = std::make_shared<CommandRegistry>();
  // An empty function is skipped, since calling one would throw.
  if (register_bodies) register_bodies(*registry);
  // The registering function returns nothing, so its failures are read from the registry
  // afterwards.
  if (auto status = registry->status(); !status) return status.error();
  return std::shared_ptr<const CommandRegistry>(std::move(registry));
}

std::shared_ptr<const CommandRegistry> make_command_registry() {
  auto registry = build_command_registry();
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.message().c_str());
    // _Exit runs no exit handlers or static destructors and may leave buffered output unwritten,
    // hence the flush first.
    std::fflush(stdout);
    std::_Exit(101);
  }
  return std::move(*registry);
}

}  // namespace orvex
