// The read-only commands that answer straight from AppState: a copy is taken
// under the read lock and written after the lock is released.
#include "app/commands/available_commands.hpp"
#include "state/record_writers.hpp"
#include "state/result_writers.hpp"

namespace orvex {

Result<void> register_state_read_commands(CommandRegistry& registry) {
  auto scenes = registry.add("get_scenes", [](const CommandContext& ctx) -> Result<std::string> {
    auto copy = ctx.shared.app_state->read([](const AppState& s) { return s.scenes; });
    std::string out;
    write_scenes_json(copy, out);
    return out;
  });
  if (!scenes) return scenes;
  auto settings = registry.add("get_settings", [](const CommandContext& ctx) -> Result<std::string> {
    auto copy = ctx.shared.app_state->read([](const AppState& s) { return s.settings; });
    std::string out;
    write_app_settings_json(copy, out);
    return out;
  });
  if (!settings) return settings;
  return registry.add("get_hotkeys", [](const CommandContext& ctx) -> Result<std::string> {
    auto copy = ctx.shared.app_state->read([](const AppState& s) { return s.settings.hotkeys; });
    std::string out;
    write_hotkey_list_json(copy, out);
    return out;
  });
}

}  // namespace orvex
