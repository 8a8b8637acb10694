// Settings commands.
#include "app/commands/command_families.hpp"
#include "state/json_write.hpp"

namespace orvex {
namespace {

CompactJson get_settings(const SharedState& shared) {
  auto settings = shared.app_state->read([](const AppState& s) { return s.settings; });
  CompactJson out;
  write_app_settings_json(settings, out.text);
  return out;
}

}  // namespace

void register_settings_commands(CommandRegistry& commands) { commands.add("get_settings", get_settings); }

}  // namespace orvex
