/*
 * Connects hotkey bindings to the system's global shortcuts and turns a key press into an event
 * for the page. Registration replaces the whole set, and each accepted binding gets a handler that
 * carries its own action; bindings that fail are logged and returned. Separate helpers find two
 * actions that claim the same key.
 */
#include "app/shell/hotkeys.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "platform/x11/accelerator.hpp"
#include "state/json_text.hpp"

namespace orvex::app {
namespace {

bool blank(const std::string& text) {
  for (char c : text) {
    // Without the cast, a byte above 127 could reach isspace as a negative value, which is
    // undefined.
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

HotkeyFailure warn_failed(const HotkeyBinding& binding, const std::string& error) {
  HotkeyFailure failure{binding, fmt::format("Failed to register hotkey '{}' for action '{}': {}", binding.accelerator,
                                             binding.action, error)};
  log::warn(log::kProgramLogTarget, failure.message);
  return failure;
}

}  // namespace

bool same_hotkey_key(const std::string& a, const std::string& b) {
  // Blank means no key, so two actions left unbound do not count as sharing one.
  if (blank(a) || blank(b)) return false;
  auto pa = platform::x11::parse_accelerator(a);
  auto pb = platform::x11::parse_accelerator(b);
  if (pa && pb) return *pa == *pb;
  // Reached when at least one text does not parse; the trimmed texts are then compared exactly,
  // including case.
  return utf8::trim(a) == utf8::trim(b);
}

// Returns the first clashing pair in list order. Repeats of a key under the same action are passed
// over.
std::optional<std::pair<HotkeyBinding, HotkeyBinding>> key_bound_twice(const std::vector<HotkeyBinding>& bindings) {
  for (std::size_t i = 0; i < bindings.size(); ++i)
    for (std::size_t j = i + 1; j < bindings.size(); ++j)
      if (bindings[i].action != bindings[j].action && same_hotkey_key(bindings[i].accelerator, bindings[j].accelerator))
        return std::pair(bindings[i], bindings[j]);
  return std::nullopt;
}

platform::x11::ShortcutHandler emit_hotkey_action(std::shared_ptr<EventEmitter> emitter, std::string action) {
  // The handler holds its own share of the emitter, which therefore lives as long as the handler
  // does. The payload is a JSON string: action mute is sent as "mute", quotes included.
  return [emitter = std::move(emitter), action = std::move(action)](platform::x11::ShortcutState state) {
    if (state == platform::x11::ShortcutState::released) return;
    std::string payload;
    json_text::append_string(payload, action);
    emitter->emit(kHotkeyActionEvent, std::move(payload));
  };
}

std::vector<HotkeyFailure> register_hotkeys(platform::x11::GlobalShortcuts& shortcuts,
                                            const std::shared_ptr<EventEmitter>& emitter,
                                            const std::vector<HotkeyBinding>& bindings) {
  std::vector<HotkeyFailure> failures;
  // Clearing first means an empty list leaves no hotkeys. After that a failed binding does not
  // stop the ones behind it.
  shortcuts.unregister_all();
  for (const auto& binding : bindings) {
    if (blank(binding.accelerator)) continue;
    auto accelerator = platform::x11::parse_accelerator(binding.accelerator);
    if (!accelerator.ok()) {
      failures.push_back(warn_failed(binding, accelerator.message()));
      continue;
    }
    auto registered = shortcuts.register_shortcut(*accelerator, binding.accelerator,
                                                  emit_hotkey_action(emitter, binding.action));
    if (!registered.ok()) failures.push_back(warn_failed(binding, registered.message()));
  }
  return failures;
}

}  // namespace orvex::app
