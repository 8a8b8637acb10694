// Saves a changing studio state over and over until it is killed; the crash
// test kills it at random moments and checks what state.json holds, and the
// two-process test runs two of them side by side.
// The state folder comes from APPDATA, the key folder from XDG_DATA_HOME.
// An optional argument tags every saved round, so that the saves of two
// processes tell apart: round R of tag T is active scene "round-T-R" with the
// stream key "key-T-R"; without a tag, "round-R" and "key-R".
#include <cstdio>
#include <string>

#include "state/model.hpp"
#include "state/state_file.hpp"

int main(int argc, char** argv) {
  using namespace orvex;
  const std::string tag = argc > 1 ? std::string(argv[1]) + "-" : "";
  AppState state = AppState::default_state();
  for (unsigned long round = 0;; ++round) {
    const std::string label = tag + std::to_string(round);
    // Sizes swing between about 1 KiB and 300 KiB so that a torn write would
    // show as a truncated document.
    state.settings.theme.assign((round * 7919) % 300000, static_cast<char>('a' + round % 26));
    state.settings.rtmp_targets = {{"Main", "rtmp://127.0.0.1/live", "key-" + label, std::nullopt}};
    state.active_scene_id = "round-" + label;
    if (auto saved = save_app_state(state); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.message().c_str());
      if (tag.empty()) return 1;  // a tagged loop goes on, so that its partner's reads still show mixed files
    }
  }
}
