// The state file writer against nlohmann's dump of the same document.
#include <benchmark/benchmark.h>

#include "state/json_write.hpp"

namespace {

// Times two ways of writing the same document, each in an indented and a compact form.
// studio_state builds 12 scenes of 8 sources each, and the pretty pair writes the whole state
// while the compact pair writes only its scenes. The nlohmann side gets its document by parsing
// what the orvex writer produced, so both sides carry the same content. Building and parsing
// happen before the timed loops, which leaves only the writing to be measured.
orvex::AppState studio_state() {
  using namespace orvex;
  AppState st = AppState::default_state();
  st.scenes.clear();
  for (int s = 0; s < 12; ++s) {
    Scene scene{"scene-" + std::to_string(s), "Scene " + std::to_string(s + 1), {}};
    for (int i = 0; i < 8; ++i) {
      SceneSource src;
      // The sum keeps the last group at twelve digits and makes it unique across scenes: scene 11,
      // source 7 gives 100000000095.
      src.id = "6f1c2a9e-4b7d-4c1e-9a3b-" + std::to_string(100000000000 + s * 8 + i);
      // The quotes have to be escaped on output, and the Cyrillic word brings in multi-byte UTF-8.
      src.name = "Source \"" + std::to_string(i) + "\" — камера";
      src.kind = static_cast<SourceKind>(i % 8);
      src.transform = {0.125f * i, 0.1f * s, 0.5f, 0.333333f, 0.0f, 1.0f};
      src.config = JsonValue::parse(R"({"targetId":"display:1","url":"https://example.org/overlay?x=1","width":1280,"height":720,"fps":30,"scale":0.75})");
      src.audio.device_id = "alsa_input.pci-0000_00_1f.3.analog-stereo";
      src.filters = {{"f-" + std::to_string(i), "Key", true, ChromaKey{"#00ff00", 0.3f, 0.05f}},
                     {"g-" + std::to_string(i), "Blur", false, Blur{4}}};
      scene.sources.push_back(std::move(src));
    }
    st.scenes.push_back(std::move(scene));
  }
  st.settings.rtmp_targets = {{"Main", "rtmp://live.example.org/app", "orvex-protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "yt"}};
  st.settings.hotkeys = orvex::default_hotkeys();
  return st;
}

void BM_OrvexPretty(benchmark::State& bench) {
  const orvex::AppState st = studio_state();
  for (auto _ : bench) benchmark::DoNotOptimize(orvex::write_app_state_pretty(st));
}

void BM_NlohmannDumpPretty(benchmark::State& bench) {
  const nlohmann::json doc = nlohmann::json::parse(orvex::write_app_state_pretty(studio_state()));
  for (auto _ : bench) benchmark::DoNotOptimize(doc.dump(2));
}

void BM_OrvexCompact(benchmark::State& bench) {
  const orvex::AppState st = studio_state();
  for (auto _ : bench) {
    // A fresh string for each pass, so its allocation is timed here just as it is for dump(),
    // which returns a new string.
    std::string out;
    orvex::write_scenes_json(st.scenes, out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_NlohmannDumpCompact(benchmark::State& bench) {
  std::string text;
  orvex::write_scenes_json(studio_state().scenes, text);
  const nlohmann::json doc = nlohmann::json::parse(text);
  for (auto _ : bench) benchmark::DoNotOptimize(doc.dump());
}

BENCHMARK(BM_OrvexPretty);
BENCHMARK(BM_NlohmannDumpPretty);
BENCHMARK(BM_OrvexCompact);
BENCHMARK(BM_NlohmannDumpCompact);

}  // namespace

BENCHMARK_MAIN();
