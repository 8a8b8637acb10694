// Speed of the BGRA to RGBA conversion of a 1920x1080 picture and of its
// packing to B, G, R (as a grab, and from RGBA), next to a plain copy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/pixel_convert.hpp"

namespace {

// Times several ways of moving one picture of 1920 x 1080 four-byte pixels, with a plain memcpy as
// the yardstick. Throughput is counted in source bytes throughout, 8,294,400 a pass, so the rates
// compare directly even where the output is smaller. DoNotOptimize keeps the compiler from
// dropping work whose result is not used.
constexpr std::size_t kPixels = 1920 * 1080;

void BM_CopyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> src(kPixels * 4, 7), dst(kPixels * 4);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_CopyFrame);

void BM_ConvertFrame(benchmark::State& state) {
  std::vector<std::uint8_t> src(kPixels * 4, 7), dst(kPixels * 4);
  for (auto _ : state) {
    orvex::bgra_to_rgba(src.data(), dst.data(), kPixels, true);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ConvertFrame);

// Source and destination are the same buffer, so a pass reads what the one before it wrote, and
// only one picture's memory is touched.
void BM_ConvertFrameInPlace(benchmark::State& state) {
  std::vector<std::uint8_t> buf(kPixels * 4, 7);
  for (auto _ : state) {
    orvex::bgra_to_rgba(buf.data(), buf.data(), kPixels, false);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_ConvertFrameInPlace);

// Runs once with swap off and once with it on. The output is three bytes a pixel, 6,220,800 in
// all, though the rate still counts the four-byte source.
void BM_PackFrameToBgr(benchmark::State& state) {
  std::vector<std::uint8_t> src(kPixels * 4, 7), dst(kPixels * 3);
  const bool swap = state.range(0) != 0;
  for (auto _ : state) {
    orvex::pack_to_bgr(src.data(), dst.data(), kPixels, swap);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_PackFrameToBgr)->Arg(0)->Arg(1);

// Allocates and frees the destination on every pass, a cost that BM_CopyFrame avoids by reusing
// its own.
void BM_NewFrameBuffer(benchmark::State& state) {
  std::vector<std::uint8_t> src(kPixels * 4, 7);
  for (auto _ : state) {
    std::vector<std::uint8_t> out(src.begin(), src.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_NewFrameBuffer);

}  // namespace

BENCHMARK_MAIN();
