// Hotkey commands: the stored bindings, one action per key; a change is saved
// and the whole stored list is then registered again with the window's
// shortcut service. A new binding that cannot be registered is refused and
// changes nothing. No command removes a binding or moves it in the list: an
// action without a key keeps its place with an empty accelerator.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string_view>

#include "app/commands/command_families.hpp"
#include "app/shell/hotkeys.hpp"
#include "app/rows/result_writers.hpp"
#include "app/shell/shell_services.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

CompactJson get_hotkeys(const SharedState& shared) {
  auto bindings = shared.app_state->read([](const AppState& s) { return s.settings.hotkeys; });
  CompactJson out;
  write_hotkey_list_json(bindings, out.text);
  return out;
}

// Applies `change` to the list under the write lock and saves; on success the
// list as stored afterwards is registered with no lock held.
template <class Change>
Result<void> change_hotkeys(const SharedState& shared, app::ShellServices& shell, Change&& change) {
  auto saved = shared.app_state->write([&](AppState& s) {
    change(s.settings.hotkeys);
    return save_app_state(s);
  });
  if (!saved) return saved;
  shell.register_hotkeys(shared.app_state->read([](const AppState& s) { return s.settings.hotkeys; }));
  return success();
}

// The first binding of the action (compared byte for byte), or null.
HotkeyBinding* first_of(std::vector<HotkeyBinding>& list, const std::string& action) {
  for (auto& b : list)
    if (b.action == action) return &b;
  return nullptr;
}

// One key, one binding: every other binding on the key of `binding` keeps its
// place with an empty accelerator (the key moves to `target`, the binding
// being set, or to the one appended when `target` is null), a second binding
// of the same action too; answers the other actions that lost the key.
std::vector<std::string> unbind_others_on_key(std::vector<HotkeyBinding>& list, const HotkeyBinding* target,
                                              const HotkeyBinding& binding) {
  std::vector<std::string> unbound;
  for (HotkeyBinding& b : list) {
    if (&b == target || !app::same_hotkey_key(b.accelerator, binding.accelerator)) continue;
    b.accelerator.clear();
    if (b.action != binding.action) unbound.push_back(b.action);
  }
  return unbound;
}

// The new binding is tried with the window's shortcut service before it is
// stored: one that cannot be registered (a key that is no key, or one that
// another program holds) is answered as the failure, and the bindings stay as
// they were, registered as before. The state stays locked meanwhile, so that
// two changes cannot mix their sets. A key bound elsewhere moves to this
// binding: the bindings that had it are left without a key, and the answer
// names their actions ("F1 moved from scene_1"); null when no other action
// had the key (a second binding of the same action may have had it).
Result<std::optional<std::string>> set_hotkey(const SharedState& shared, app::ShellServices& shell,
                                              const HotkeyBinding& binding) {
  return shared.app_state->write([&](AppState& s) -> Result<std::optional<std::string>> {
    std::vector<HotkeyBinding> previous = s.settings.hotkeys;
    std::vector<HotkeyBinding> changed = previous;
    HotkeyBinding* found = first_of(changed, binding.action);
    const std::vector<std::string> unbound = unbind_others_on_key(changed, found, binding);
    if (found)
      *found = binding;
    else
      changed.push_back(binding);
    for (const auto& failure : shell.register_hotkeys(changed)) {
      if (failure.binding == binding) {
        shell.register_hotkeys(previous);
        return fail(failure.message);
      }
    }
    s.settings.hotkeys = std::move(changed);
    if (auto saved = save_app_state(s); !saved) {
      shell.register_hotkeys(previous);  // the change stays in memory only
      return std::move(saved).error();
    }
    if (unbound.empty()) return std::optional<std::string>();
    return std::optional<std::string>(fmt::format("{} moved from {}", binding.accelerator, fmt::join(unbound, ", ")));
  });
}

// The action's first binding keeps its place without a key until it is set
// again; an action that is not in the list changes nothing (the list is still
// saved and registered again).
Result<void> clear_hotkey(const SharedState& shared, app::ShellServices& shell, const std::string& action) {
  return change_hotkeys(shared, shell, [&](std::vector<HotkeyBinding>& list) {
    if (HotkeyBinding* found = first_of(list, action)) found->accelerator.clear();
  });
}

}  // namespace

namespace {

constexpr ArgSpec kBinding[] = {{"binding", ArgType::hotkey_binding}};
constexpr ArgSpec kAction[] = {{"action", ArgType::string}};

}  // namespace

std::span<const CommandSpec> hotkey_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<get_hotkeys>("get_hotkeys", {}, EngineUse::none),
      command_row<set_hotkey>("set_hotkey", kBinding, EngineUse::none),
      command_row<clear_hotkey>("clear_hotkey", kAction, EngineUse::none),
  };
  return kRows;
}

}  // namespace orvex
