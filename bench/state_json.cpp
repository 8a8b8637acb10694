// The state file's reader and writer against nlohmann-json parsing and dumping
// the same text, on a generated studio of 50 scenes with 20 sources each.
// Prints the Google Benchmark table, then the side-by-side ratios
// (ours / nlohmann; at most 1.0 means ours is no slower).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "state/record_writers.hpp"
#include "state/model.hpp"
#include "support/state_gen.hpp"

namespace {

const orvex::AppState& studio() {
  static const orvex::AppState state = orvex::test::StateGenerator(42).sized(50, 20);
  return state;
}

const std::string& pretty_text() {
  static const std::string text = orvex::write_app_state_pretty(studio());
  return text;
}

const orvex::JsonValue& generic_doc() {
  static const orvex::JsonValue doc = orvex::JsonValue::parse(pretty_text());
  return doc;
}

void read_ours() {
  auto state = orvex::AppState::from_json_text(pretty_text());
  benchmark::DoNotOptimize(state);
}
void read_generic() {
  auto doc = orvex::JsonValue::parse(pretty_text());
  benchmark::DoNotOptimize(doc);
}
void write_ours() {
  auto text = orvex::write_app_state_pretty(studio());
  benchmark::DoNotOptimize(text);
}
void write_generic() {
  auto text = generic_doc().dump(2);
  benchmark::DoNotOptimize(text);
}

void BM_ReadOurs(benchmark::State& s) {
  for (auto _ : s) read_ours();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * pretty_text().size()));
}
void BM_ReadNlohmann(benchmark::State& s) {
  for (auto _ : s) read_generic();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * pretty_text().size()));
}
void BM_WriteOurs(benchmark::State& s) {
  for (auto _ : s) write_ours();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * pretty_text().size()));
}
void BM_WriteNlohmann(benchmark::State& s) {
  for (auto _ : s) write_generic();
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * pretty_text().size()));
}
BENCHMARK(BM_ReadOurs);
BENCHMARK(BM_ReadNlohmann);
BENCHMARK(BM_WriteOurs);
BENCHMARK(BM_WriteNlohmann);

// Best of several rounds, in seconds per call; the pair runs interleaved so
// both see the same machine.
template <class F>
double best_seconds(F f, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void print_ratio(const char* what, void (*ours)(), void (*generic)()) {
  double best_ours = 1e9, best_generic = 1e9;
  for (int round = 0; round < 7; ++round) {
    best_ours = std::min(best_ours, best_seconds(ours, 10));
    best_generic = std::min(best_generic, best_seconds(generic, 10));
  }
  fmt::print("{:<8} ours {:8.3f} ms   nlohmann {:8.3f} ms   ratio {:.2f}\n", what, best_ours * 1e3,
             best_generic * 1e3, best_ours / best_generic);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("\nstate of {} scenes x {} sources, {} bytes of state.json\n", studio().scenes.size(),
             studio().scenes.empty() ? 0 : studio().scenes[0].sources.size(), pretty_text().size());
  print_ratio("reader", read_ours, read_generic);
  print_ratio("writer", write_ours, write_generic);
  return 0;
}
