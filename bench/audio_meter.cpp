// The meter's data callback on one 10 ms buffer of 48 kHz stereo float, as
// PulseAudio delivers it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "media/audio/audio_levels.hpp"

namespace {

// Builds a sine tone once, ahead of the timed loop, then has each iteration measure its raw bytes
// into the same AudioLevels.
std::vector<float> tone_buffer() {
  std::vector<float> samples(480 * 2);  // 10 ms, two channels interleaved
  // i / 2 is the frame index, so both channels get the same value. 1000 Hz at 48000 frames a
  // second is 48 frames a cycle: ten whole cycles in 480 frames.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i / 2) / 48000.0f);
  return samples;
}

void BM_MeterCallback_10ms_48k_Stereo(benchmark::State& state) {
  auto samples = tone_buffer();
  auto bytes = std::as_bytes(std::span<const float>(samples));
  orvex::audio::AudioLevels levels;
  for (auto _ : state) {
    orvex::audio::measure_bytes(levels, orvex::platform::pulse::SampleFormat::F32, bytes);
    benchmark::DoNotOptimize(levels.rms.load(std::memory_order_relaxed));
  }
  // Items are single samples, 960 an iteration, not frames.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
  state.counters["buffers_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeterCallback_10ms_48k_Stereo);

}  // namespace

BENCHMARK_MAIN();
