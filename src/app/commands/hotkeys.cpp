// Hotkey commands: the stored bindings; a change is saved and the whole stored
// list is then registered again with the window's shortcut service.
#include "app/commands/command_families.hpp"
#include "app/result_writers.hpp"
#include "app/shell_services.hpp"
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

Result<void> set_hotkey(const SharedState& shared, app::ShellServices& shell, const HotkeyBinding& binding) {
  return change_hotkeys(shared, shell, [&](std::vector<HotkeyBinding>& list) {
    if (HotkeyBinding* found = first_of(list, binding.action))
      *found = binding;
    else
      list.push_back(binding);
  });
}

Result<void> clear_hotkey(const SharedState& shared, app::ShellServices& shell, const std::string& action) {
  return change_hotkeys(shared, shell, [&](std::vector<HotkeyBinding>& list) {
    if (HotkeyBinding* found = first_of(list, action)) found->accelerator.clear();
  });
}

}  // namespace

void register_hotkey_commands(CommandRegistry& commands) {
  commands.add("get_hotkeys", get_hotkeys);
  commands.add("set_hotkey", set_hotkey);
  commands.add("clear_hotkey", clear_hotkey);
}

}  // namespace orvex
