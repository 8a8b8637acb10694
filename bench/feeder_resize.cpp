// The feeder's resize of a 1920 x 1080 RGBA frame to 1280 x 720, next to
// libswscale's bilinear scaler on the same frames, with their ratio.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "media/capture/frame_resize.hpp"
#include "ratio_reporter.hpp"

namespace {

// Both axes shrink by the same factor, 1920 / 1280 = 1080 / 720 = 1.5, so the picture keeps its
// shape.
constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720;

// Filled on the first call and then shared by reference. Both benchmarks call it before their
// timed loop, so building the picture is not measured.
const std::vector<std::uint8_t>& source_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    std::vector<std::uint8_t> f(std::size_t{kSrcW} * kSrcH * 4);
    // The fixed seed gives the same noise on every run, which keeps runs comparable.
    std::mt19937 rng(7);
    // A smooth picture with some noise, like a screen capture.
    for (int y = 0; y < kSrcH; ++y)
      for (int x = 0; x < kSrcW; ++x) {
        std::uint8_t* p = &f[(std::size_t(y) * kSrcW + x) * 4];
        // Multiplying before dividing keeps the integer ramp: x = 960 gives 127 and the last
        // column, 1919, gives 254. Dividing first would give 0 everywhere.
        p[0] = static_cast<std::uint8_t>(x * 255 / kSrcW);
        p[1] = static_cast<std::uint8_t>(y * 255 / kSrcH);
        p[2] = static_cast<std::uint8_t>(rng() & 0x3F);
        p[3] = 255;
      }
    return f;
  }();
  return frame;
}

void BM_TriangleResize(benchmark::State& state) {
  const auto& src = source_frame();
  std::vector<std::uint8_t> dst(std::size_t{kDstW} * kDstH * 4);
  // Built outside the loop, so the timing covers resize() alone, not the setup.
  orvex::TriangleResizer resizer(kSrcW, kSrcH, kDstW, kDstH);
  for (auto _ : state) {
    resizer.resize(src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_TriangleResize)->Unit(benchmark::kMillisecond);

void BM_SwscaleBilinear(benchmark::State& state) {
  const auto& src = source_frame();
  std::vector<std::uint8_t> dst(std::size_t{kDstW} * kDstH * 4);
  SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_RGBA, kDstW, kDstH, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const std::uint8_t* src_planes[1] = {src.data()};
  const int src_stride[1] = {kSrcW * 4};
  std::uint8_t* dst_planes[1] = {dst.data()};
  const int dst_stride[1] = {kDstW * 4};
  for (auto _ : state) {
    // The whole frame goes in as one slice, starting at row 0 and 1080 rows high.
    sws_scale(ctx, src_planes, src_stride, 0, kSrcH, dst_planes, dst_stride);
    benchmark::DoNotOptimize(dst.data());
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_SwscaleBilinear)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The keys must match the registered function names. A --benchmark_filter that leaves one out
  // makes find() return end(), and the ratio line is skipped. Times are in seconds, hence the 1e3;
  // 2 ms against 4 ms prints 0.50, so below 1 the feeder is faster.
  auto ours = reporter.per_iteration.find("BM_TriangleResize");
  auto theirs = reporter.per_iteration.find("BM_SwscaleBilinear");
  if (ours != reporter.per_iteration.end() && theirs != reporter.per_iteration.end())
    std::printf("feeder resize / swscale bilinear: %.2f (%.2f ms vs %.2f ms per 1080p frame)\n",
                ours->second / theirs->second, ours->second * 1e3, theirs->second * 1e3);
  benchmark::Shutdown();
  return 0;
}
