// The preview reader's JPEG encode of one 480 x 270 picture.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "media/pipeline/preview_jpeg.hpp"

namespace {

// Times one encoder, reused across passes, on a fixed noisy gradient, and reports the last JPEG's
// size, or 0 if that encode failed.
void BM_PreviewJpegEncode(benchmark::State& state) {
  std::vector<std::uint8_t> rgb(orvex::kPreviewFrameBytes);
  std::mt19937 rng(3);
  // Half the column (0 to 239) plus noise of 0 to 15 peaks at 254, so no byte wraps.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % 480) / 2 + (rng() & 15));
  orvex::PreviewJpegEncoder encoder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encoder.encode(rgb.data(), orvex::kPreviewWidth, orvex::kPreviewHeight);
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PreviewJpegEncode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
