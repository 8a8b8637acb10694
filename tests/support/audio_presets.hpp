// The page's named audio presets (src-ui/modules/tables/audio-presets.js) as
// the settings a source holds once one is chosen, for tests that run the
// sound of each.
#pragma once

#include <vector>

#include "state/model.hpp"

namespace orvex::test {

struct AudioPreset {
  const char* name;
  AudioSettings audio;
};

inline std::vector<AudioPreset> audio_presets() {
  auto preset = [](const char* name, float gain_db, bool compressor, bool limiter, float gate_db) {
    AudioPreset p{name, {}};
    p.audio.gain_db = gain_db;
    p.audio.filters.compressor = compressor;
    p.audio.filters.limiter = limiter;
    p.audio.filters.noise_gate_db = gate_db;
    return p;
  };
  return {preset("Default", 0, false, false, -48), preset("Voice Clean", 4, true, true, -42),
          preset("Broadcast Punch", 6, true, true, -36), preset("Game Audio", 0, false, true, -50),
          preset("Low Latency", 2, true, false, -50)};
}

}  // namespace orvex::test
