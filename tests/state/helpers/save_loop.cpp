// Saves a changing studio state over and over until it is killed; the crash
// test kills it at random moments and checks what state.json holds.
// The state folder comes from APPDATA, the key folder from XDG_DATA_HOME.
#include <cstdio>
#include <string>

#include "state/model.hpp"
#include "state/state_file.hpp"

int main() {
  using namespace orvex;
  AppState state = AppState::default_state();
  for (unsigned long round = 0;; ++round) {
    // Sizes swing between about 1 KiB and 300 KiB so that a torn write would
    // show as a truncated document.
    state.settings.theme.assign((round * 7919) % 300000, static_cast<char>('a' + round % 26));
    state.settings.rtmp_targets = {{"Main", "rtmp://127.0.0.1/live", "key-" + std::to_string(round), std::nullopt}};
    state.active_scene_id = "round-" + std::to_string(round);
    if (auto saved = save_app_state(state); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.message().c_str());
      return 1;
    }
  }
}
