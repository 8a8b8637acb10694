// The state-file reader against a generic JSON parse of the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "state/model.hpp"

namespace {

// A studio with many scenes and sources, every member written out.
std::string big_state_text(int scenes, int sources) {
  std::string out = "{\n  \"scenes\": [";
  for (int s = 0; s < scenes; ++s) {
    // The comma goes before every scene but the first, so the array has no trailing one. Doubled
    // braces are fmt's escape for a literal brace.
    out += fmt::format("{}\n    {{\"id\": \"scene-{}\", \"name\": \"Scene {}\", \"sources\": [", s ? "," : "", s, s);
    for (int i = 0; i < sources; ++i) {
      // The raw string keeps the backslashes before the quotes in the name, so the readers meet
      // real JSON escapes, and the é adds non-ASCII text. The number s * 1000 + i is padded to
      // twelve digits: scene 3, source 7 gives 000000003007. Ids stay unique as long as a scene
      // has at most 1000 sources.
      out += fmt::format(
          R"({}
      {{"id": "5f0c1a52-7f2e-4d59-9d38-{:012}", "name": "Source \"{}\" é", "kind": "browser",
        "transform": {{"x": 0.125, "y": 0.25, "width": 0.5, "height": 0.5, "rotation": 0.0, "opacity": 1.0}},
        "visible": true, "preview_enabled": true, "on_air_enabled": true, "locked": false,
        "config": {{"url": "https://example.invalid/overlay?id={}", "width": 1280, "height": 720, "fps": 30, "scale": 1.5}},
        "ai_filters": {{"background_mode": "", "noise_suppression": false, "auto_framing": false}},
        "audio": {{"device_id": null, "gain_db": -3.5, "mute": false, "monitor": false, "sync_offset_ms": 0,
          "filters": {{"noise_suppression": false, "noise_gate_db": -45.0, "compressor": false, "expander": false, "limiter": false, "eq_preset": "flat"}}}},
        "filters": [{{"id": "f{}", "name": "Key", "enabled": true, "kind": {{"type": "chroma_key", "color": "#00ff00", "tolerance": 0.3, "feather": 0.1}}}}]}})",
          i ? "," : "", s * 1000 + i, i, i, i);
    }
    out += "]}";
  }
  // Closes the scenes array and adds the remaining top-level members. The active scene is the
  // first one written, so it exists whenever scenes is at least 1.
  out += R"(],
  "active_scene_id": "scene-0",
  "settings": {"output": {"width": 1920, "height": 1080, "fps": 60, "video_bitrate": 6000, "audio_bitrate": 160, "encoder": "libx264"},
    "rtmp_targets": [], "performance_mode": false, "theme": "dark", "chosen_preset": null},
  "studio_mode": false, "studio_preview_scene_id": null
})";
  return out;
}

const std::string& text() {
  // Built once, on the first call, and then shared, so both benchmarks read the same bytes: 20
  // scenes of 25 sources, 500 sources in all.
  static const std::string t = big_state_text(20, 25);
  return t;
}

void BM_StateReader(benchmark::State& st) {
  for (auto _ : st) {
    auto r = orvex::AppState::from_json_text(text());
    // A failed read marks the run as an error, so that the time of an early return is not reported
    // as a result. The loop ends before its next pass, but the rest of this pass still runs.
    if (!r.ok()) st.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The total bytes read over all passes let the library report throughput beside the time.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}

// Stops at the generic JsonValue tree and fills no AppState, which the reader above does.
void BM_GenericParse(benchmark::State& st) {
  for (auto _ : st) {
    auto v = orvex::JsonValue::parse(text());
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}

}  // namespace

BENCHMARK(BM_StateReader);
BENCHMARK(BM_GenericParse);
BENCHMARK_MAIN();
