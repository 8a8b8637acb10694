// Scene commands: the scene list and the scenes' lifecycle.
#include "app/commands/command_families.hpp"
#include "state/record_writers.hpp"

namespace orvex {
namespace {

// A copy is taken under the AppState read lock and written after it is released.
CompactJson get_scenes(const SharedState& shared) {
  auto scenes = shared.app_state->read([](const AppState& s) { return s.scenes; });
  CompactJson out;
  write_scenes_json(scenes, out.text);
  return out;
}

}  // namespace

void register_scene_commands(CommandRegistry& commands) { commands.add("get_scenes", get_scenes); }

}  // namespace orvex
