// The studio's global hotkeys: the stored bindings registered with the
// system's shortcut service; a press tells the page which action was asked
// for ("hotkey:action"), and the page carries it out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/shell/shell_interfaces.hpp"
#include "platform/x11/global_shortcuts.hpp"
#include "state/model.hpp"

namespace orvex::app {

inline constexpr const char* kHotkeyActionEvent = "hotkey:action";

// A binding that register_hotkeys could not register, with the warning text
// it logged ("Failed to register hotkey '<accelerator>' for action '<action>': <error>").
struct HotkeyFailure {
  HotkeyBinding binding;
  std::string message;
};

// Whether two accelerators name the same key: as parsed ("CmdOrCtrl+S" and
// "Ctrl+s" are one key), else as written, surrounding blanks aside. A blank
// accelerator is no key.
bool same_hotkey_key(const std::string& a, const std::string& b);

// The first two bindings of different actions on one key, or null: one key
// may carry one action only.
std::optional<std::pair<HotkeyBinding, HotkeyBinding>> key_bound_twice(const std::vector<HotkeyBinding>& bindings);

// Replaces every registered shortcut by the given bindings. Blank accelerators
// are skipped; one that cannot be parsed or registered is logged as a warning
// and the others still register. Answers the bindings that failed, in order.
// The handlers share the emitter, so it lives as long as any of them.
std::vector<HotkeyFailure> register_hotkeys(platform::x11::GlobalShortcuts& shortcuts, const std::shared_ptr<EventEmitter>& emitter,
                      const std::vector<HotkeyBinding>& bindings);

// The handler of one binding: sends "hotkey:action" with `action` on a press,
// nothing on a release.
platform::x11::ShortcutHandler emit_hotkey_action(std::shared_ptr<EventEmitter> emitter, std::string action);

// register_hotkeys bound to one shortcut service and one emitter, for the
// callers that register again after a change (set_hotkey, clear_hotkey).
// Callable from any thread; does nothing without a shortcut service.
class HotkeyRegistrar {
 public:
  HotkeyRegistrar(std::shared_ptr<platform::x11::GlobalShortcuts> shortcuts, std::shared_ptr<EventEmitter> emitter)
      : shortcuts_(std::move(shortcuts)), emitter_(std::move(emitter)) {}
  std::vector<HotkeyFailure> apply(const std::vector<HotkeyBinding>& bindings) {
    std::lock_guard lock(mutex_);  // two changes at once must not mix their sets
    if (shortcuts_ && emitter_) return register_hotkeys(*shortcuts_, emitter_, bindings);
    return {};
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::x11::GlobalShortcuts> shortcuts_;
  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace orvex::app
