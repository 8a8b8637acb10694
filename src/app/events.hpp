// Events sent to the page ("<area>:<action>" with one JSON payload). Both the
// web view and the headless command runner implement EventSink; the command
// bodies, the hotkey handler and the level emitter only see `emit`.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "state/model.hpp"

namespace orvex {

inline constexpr std::array<std::string_view, 13> kEventNames = {
    "scene:active_changed", "source:added",     "source:removed",  "stream:started", "stream:stopped",
    "stream:restarting",    "recording:started", "recording:stopped", "studio:enabled", "studio:disabled",
    "perf:mode_changed",    "audio:levels",     "hotkey:action",
};

bool is_event_name(std::string_view name);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers an event whose payload is already compact JSON text. May be
  // called from any thread. A failed delivery is dropped: the sender never
  // looks at the outcome.
  virtual void emit_json(std::string_view name, std::string payload_json) = 0;

  void emit(std::string_view name, const JsonValue& payload) {
    emit_json(name, payload.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
  }
  void emit(std::string_view name) { emit_json(name, "null"); }
};

// Drops every event (a body run without any listener).
class NullEventSink final : public EventSink {
 public:
  void emit_json(std::string_view, std::string) override {}
};

}  // namespace orvex
