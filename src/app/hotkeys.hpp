// The studio's global hotkeys: the stored bindings registered with the
// system's shortcut service; a press tells the page which action was asked
// for ("hotkey:action"), and the page carries it out.
#pragma once

#include <string>
#include <vector>

#include "app/shell_interfaces.hpp"
#include "platform/x11/global_shortcuts.hpp"
#include "state/model.hpp"

namespace orvex::app {

inline constexpr const char* kHotkeyActionEvent = "hotkey:action";

// Replaces every registered shortcut by the given bindings. Blank accelerators
// are skipped; one that cannot be parsed or registered is logged as a warning
// and the others still register.
void register_hotkeys(platform::x11::GlobalShortcuts& shortcuts, EventEmitter& emitter,
                      const std::vector<HotkeyBinding>& bindings);

// The handler of one binding: sends "hotkey:action" with `action` on a press,
// nothing on a release.
platform::x11::ShortcutHandler emit_hotkey_action(EventEmitter& emitter, std::string action);

}  // namespace orvex::app
