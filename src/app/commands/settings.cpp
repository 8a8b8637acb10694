// Settings commands: the whole settings block read and saved, and the
// engine's performance-mode switch.
#include "app/commands/command_families.hpp"
#include "media/media_engine.hpp"
#include "state/record_writers.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

CompactJson get_settings(const SharedState& shared) {
  auto settings = shared.app_state->read([](const AppState& s) { return s.settings; });
  CompactJson out;
  write_app_settings_json(settings, out.text);
  return out;
}

// The whole block replaced and saved; the engine then takes the output size
// and rate (a running pipeline restarts with them). Everything else is only
// stored. A failed save answers its text and the engine is not told.
Result<void> save_settings(MediaEngine& engine, const SharedState& shared, const AppSettings& settings) {
  auto saved = shared.app_state->write([&](AppState& s) {
    s.settings = settings;
    return save_app_state(s);
  });
  if (!saved) return saved;
  engine.apply_output_settings(shared.app_state->read([](const AppState& s) { return s.settings.output; }));
  return success();
}

// The engine's runtime flag, announced as "perf:mode_changed"; the stored
// settings are not touched.
void set_performance_mode(MediaEngine& engine, app::EventEmitter& events, bool enabled) {
  engine.set_performance_mode(enabled);
  events.emit("perf:mode_changed", enabled ? "true" : "false");
}

}  // namespace

void register_settings_commands(CommandRegistry& commands) {
  commands.add("get_settings", get_settings);
  commands.add("save_settings", save_settings);
  commands.add("set_performance_mode", set_performance_mode);
}

}  // namespace orvex
