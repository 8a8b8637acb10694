// save_settings and set_performance_mode (get_settings is among the state reads).
#include "app/commands/available_commands.hpp"
#include "app/commands/engine_access.hpp"
#include "media/media_engine.hpp"
#include "state/state_file.hpp"

namespace orvex {

// The whole settings block replaced and saved; the engine then takes the
// output size and rate (a running pipeline restarts with them). The AppState
// lock is released before the engine lock is taken.
Result<std::string> save_settings(const CommandContext& ctx, const AppSettings& settings) {
  auto saved = ctx.shared.app_state->write([&](AppState& s) {
    s.settings = settings;
    return save_app_state(s);
  });
  if (!saved) return saved.error();
  const OutputSettings output = ctx.shared.app_state->read([](const AppState& s) { return s.settings.output; });
  EngineSlot& slot = *ctx.shared.engine;
  std::unique_lock lock(slot.mutex());
  if (slot.present()) slot.get()->apply_output_settings(output);
  return json_null();
}

// The engine's runtime flag, announced as "perf:mode_changed"; the stored
// settings are not touched.
Result<std::string> set_performance_mode(const CommandContext& ctx, bool enabled) {
  auto set = with_engine_exclusive(ctx, [&](MediaEngine& engine) { engine.set_performance_mode(enabled); });
  if (!set) return set.error();
  ctx.events.emit("perf:mode_changed", enabled ? "true" : "false");
  return json_null();
}

Result<void> register_settings_commands(CommandRegistry& registry) {
  auto save = registry.add("save_settings", [](const CommandContext& ctx) {
    return save_settings(ctx, ctx.args.get<AppSettings>(0));
  });
  if (!save) return save;
  return registry.add("set_performance_mode", [](const CommandContext& ctx) {
    return set_performance_mode(ctx, ctx.args.get<bool>(0));
  });
}

}  // namespace orvex
