// Hotkey commands: the stored bindings.
#include "app/commands/command_families.hpp"
#include "app/result_writers.hpp"

namespace orvex {
namespace {

CompactJson get_hotkeys(const SharedState& shared) {
  auto bindings = shared.app_state->read([](const AppState& s) { return s.settings.hotkeys; });
  CompactJson out;
  write_hotkey_list_json(bindings, out.text);
  return out;
}

}  // namespace

void register_hotkey_commands(CommandRegistry& commands) { commands.add("get_hotkeys", get_hotkeys); }

}  // namespace orvex
