// Settings commands: the whole settings block read and saved, and the
// engine's performance-mode switch.
#include <fmt/format.h>

#include "app/commands/command_families.hpp"
#include "app/shell/hotkeys.hpp"
#include "base/log.hpp"
#include "media/engine/media_engine.hpp"
#include "media/publish/publish_address.hpp"
#include "state/record_writers.hpp"
#include "state/state_file.hpp"
#include "state/stream_keys.hpp"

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
// A key typed into a url goes into the key field, so it is stored protected;
// a target given without a key keeps a stored key that cannot be read now.
// One key carries one action: a block that binds a key to two is refused whole.
Result<void> save_settings(MediaEngine& engine, const SharedState& shared, const AppSettings& given) {
  if (auto twice = app::key_bound_twice(given.hotkeys))
    return fail(fmt::format("invalid settings: {} is bound to both {} and {}", twice->second.accelerator,
                            twice->first.action, twice->second.action));
  AppSettings settings = given;
  move_keys_out_of_urls(settings);
  auto saved = shared.app_state->write([&](AppState& s) {
    carry_unreadable_keys(s.settings, settings);
    retry_unreadable_keys(settings);
    s.settings = std::move(settings);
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

namespace {

constexpr ArgSpec kSettings[] = {{"settings", ArgType::app_settings}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::boolean}};

}  // namespace

std::span<const CommandSpec> settings_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<get_settings>("get_settings", {}, EngineUse::none),
      command_row<save_settings>("save_settings", kSettings, EngineUse::write),
      command_row<set_performance_mode>("set_performance_mode", kEnabled, EngineUse::write),
  };
  return kRows;
}

}  // namespace orvex
