// Events sent to the page ("<area>:<action>" with one JSON payload). Both the
// web view and the headless command runner implement app::EventEmitter; the
// command bodies, the hotkey handler and the level emitter only see `emit`.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/shell/shell_interfaces.hpp"
#include "state/model.hpp"

namespace orvex {

inline constexpr std::array<std::string_view, 13> kEventNames = {
    "scene:active_changed", "source:added",     "source:removed",  "stream:started", "stream:stopped",
    "stream:restarting",    "recording:started", "recording:stopped", "studio:enabled", "studio:disabled",
    "perf:mode_changed",    "audio:levels",     "hotkey:action",
};

bool is_event_name(std::string_view name);

// Writes the payload as compact JSON once and hands it to the emitter.
inline void emit_event(app::EventEmitter& emitter, std::string_view name, const JsonValue& payload) {
  emitter.emit(name, payload.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
}

// Drops every event (a body run without any listener).
class NullEventEmitter final : public app::EventEmitter {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace orvex
