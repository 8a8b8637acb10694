// set_hotkey and clear_hotkey (get_hotkeys is among the state reads): the
// stored list changes and is saved, then the whole list is registered again.
#include "app/commands/available_commands.hpp"
#include "app/shell_services.hpp"
#include "state/state_file.hpp"

namespace orvex {
namespace {

// Applies `change` to the list under the write lock and saves; on success the
// list as stored afterwards is registered with no lock held.
template <class Change>
Result<std::string> change_hotkeys(const CommandContext& ctx, Change&& change) {
  auto saved = ctx.shared.app_state->write([&](AppState& s) {
    change(s.settings.hotkeys);
    return save_app_state(s);
  });
  if (!saved) return saved.error();
  auto bindings = ctx.shared.app_state->read([](const AppState& s) { return s.settings.hotkeys; });
  ctx.shell.register_hotkeys(bindings);
  return json_null();
}

// The first binding of the action (byte for byte), or null.
HotkeyBinding* first_of(std::vector<HotkeyBinding>& list, const std::string& action) {
  for (auto& b : list)
    if (b.action == action) return &b;
  return nullptr;
}

}  // namespace

Result<std::string> set_hotkey(const CommandContext& ctx, const HotkeyBinding& binding) {
  return change_hotkeys(ctx, [&](std::vector<HotkeyBinding>& list) {
    if (HotkeyBinding* found = first_of(list, binding.action))
      *found = binding;
    else
      list.push_back(binding);
  });
}

Result<std::string> clear_hotkey(const CommandContext& ctx, const std::string& action) {
  return change_hotkeys(ctx, [&](std::vector<HotkeyBinding>& list) {
    if (HotkeyBinding* found = first_of(list, action)) found->accelerator.clear();
  });
}

Result<void> register_hotkey_commands(CommandRegistry& registry) {
  auto set = registry.add("set_hotkey",
                          [](const CommandContext& ctx) { return set_hotkey(ctx, ctx.args.get<HotkeyBinding>(0)); });
  if (!set) return set;
  return registry.add("clear_hotkey", [](const CommandContext& ctx) { return clear_hotkey(ctx, ctx.args.text(0)); });
}

}  // namespace orvex
