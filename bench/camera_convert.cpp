// CPU per frame of the camera conversions to RGBA (MJPEG decode, YUYV, NV12)
// at 1280 x 720 and 1920 x 1080, each next to libswscale doing the same
// conversion (for MJPEG: libjpeg-turbo's decode to planar YUV, then
// libswscale to RGBA), with their ratios.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "media/capture/camera_convert.hpp"
#include "ratio_reporter.hpp"

namespace {

using orvex::camera::NativeFrame;
using orvex::camera::PixelFormat;

// Generates one input frame per format and size, then times two routes from it to RGBA. The
// generators use fixed seeds, so both routes convert identical bytes, and they run before the
// timed loops, so their cost is not measured. main registers the pairs, runs them through
// RatioReporter and looks the CPU times up again by name, which makes name_of the link between
// registering and reporting.
struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}};

// A camera-like picture: smooth gradients with some noise.
std::vector<std::uint8_t> picture_rgb(int w, int h) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
      const int n = static_cast<int>(rng() % 16);
      // The noise can carry a value past 255, and the mask wraps it: at w = 1280 and x = 1279 the
      // gradient gives 254, and with n = 15 the sum 269 becomes 13. The bright edges therefore
      // hold some dark specks.
      p[0] = static_cast<std::uint8_t>((x * 255 / w + n) & 0xff);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + n) & 0xff);
      p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (w + h) + n) & 0xff);
    }
  return rgb;
}

std::vector<std::uint8_t> yuyv_bytes(int w, int h) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> b(std::size_t(w) * h * 2);
  // rng() % 220 is 0 to 219, so bytes run from 16 to 235, the nominal range of video luma.
  for (auto& v : b) v = static_cast<std::uint8_t>(16 + rng() % 220);
  return b;
}

std::vector<std::uint8_t> nv12_bytes(int w, int h) {
  std::mt19937 rng(5);
  // A full-size Y plane, then interleaved U and V at half width and half height: 1280 x 720 takes
  // 921600 + 460800 bytes.
  std::vector<std::uint8_t> b(std::size_t(w) * h * 3 / 2);
  for (auto& v : b) v = static_cast<std::uint8_t>(16 + rng() % 220);
  return b;
}

std::vector<std::uint8_t> mjpeg_bytes(int w, int h) {
  auto rgb = picture_rgb(w, h);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null out with size 0 makes TurboJPEG allocate the buffer itself; the pitch of 0 means
  // tightly packed rows. 4:2:2 is what BM_Swscale's planes and pixel format are laid out for, so
  // the subsampling can't change here alone.
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_422, 85, 0);
  // Copied before tjFree, since the buffer belongs to TurboJPEG's allocator.
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

void BM_Ours(benchmark::State& state, PixelFormat format, Size size) {
  NativeFrame frame{static_cast<std::uint32_t>(size.w), static_cast<std::uint32_t>(size.h), format, {}};
  frame.bytes = format == PixelFormat::MJPEG  ? mjpeg_bytes(size.w, size.h)
                : format == PixelFormat::YUYV ? yuyv_bytes(size.w, size.h)
                                              : nv12_bytes(size.w, size.h);
  for (auto _ : state) {
    auto rgba = orvex::camera_frame_to_rgba(frame);
    if (!rgba) state.SkipWithError(rgba.message().c_str());
    benchmark::DoNotOptimize(rgba);
  }
}

void BM_Swscale(benchmark::State& state, PixelFormat format, Size size) {
  const int w = size.w, h = size.h;
  int dst_stride[4] = {w * 4, 0, 0, 0};
  if (format == PixelFormat::MJPEG) {
    const auto jpeg = mjpeg_bytes(w, h);
    // 4:2:2 halves the chroma width but keeps its height: at 1280 x 720, Y has 921600 bytes and U
    // and V 460800 each.
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * h), v(std::size_t(w / 2) * h);
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {w, w / 2, w / 2};
    tjhandle tj = tjInitDecompress();
    // The J format is the full-range one, as JPEG stores its samples. The context and the
    // decompressor are made once, outside the timing; only the decode, the output buffer and the
    // scaling are timed.
    SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUVJ422P, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    for (auto _ : state) {
      tjDecompressToYUVPlanes(tj, jpeg.data(), jpeg.size(), planes, w, strides, h, 0);
      const std::uint8_t* src[4] = {y.data(), u.data(), v.data(), nullptr};
      std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
      std::uint8_t* out_planes[4] = {out.data(), nullptr, nullptr, nullptr};
      sws_scale(ctx, src, strides, 0, h, out_planes, dst_stride);
      benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(ctx);
    tjDestroy(tj);
    return;
  }
  const bool yuyv = format == PixelFormat::YUYV;
  const auto in = yuyv ? yuyv_bytes(w, h) : nv12_bytes(w, h);
  SwsContext* ctx = sws_getContext(w, h, yuyv ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGBA,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  // YUYV is one packed plane. NV12 has a second, its U and V pairs, starting right after the w * h
  // luma bytes.
  const std::uint8_t* src[4] = {in.data(), yuyv ? nullptr : in.data() + std::size_t(w) * h, nullptr, nullptr};
  // Strides are in bytes: YUYV spends two a pixel, while an NV12 chroma row holds w / 2 pairs and
  // so is w bytes long, like a luma row.
  int src_stride[4] = {yuyv ? w * 2 : w, yuyv ? 0 : w, 0, 0};
  for (auto _ : state) {
    // Each of our conversions hands out a new buffer; so does this one.
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    std::uint8_t* out_planes[4] = {out.data(), nullptr, nullptr, nullptr};
    sws_scale(ctx, src, src_stride, 0, h, out_planes, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}

// Gives for example "ours/" + the format's name + "/1280x720". main uses it both to register and
// to look up, so the two can't drift apart.
std::string name_of(const char* side, PixelFormat format, Size size) {
  return std::string(side) + "/" + orvex::camera::pixel_format_name(format) + "/" + std::to_string(size.w) + "x" +
         std::to_string(size.h);
}

}  // namespace

int main(int argc, char** argv) {
  const PixelFormat formats[] = {PixelFormat::MJPEG, PixelFormat::YUYV, PixelFormat::NV12};
  for (PixelFormat f : formats)
    for (Size s : kSizes) {
      benchmark::RegisterBenchmark(name_of("ours", f, s).c_str(), BM_Ours, f, s)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name_of("swscale", f, s).c_str(), BM_Swscale, f, s)->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  orvex::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (PixelFormat f : formats)
    for (Size s : kSizes) {
      auto ours = reporter.cpu_per_iteration.find(name_of("ours", f, s));
      auto theirs = reporter.cpu_per_iteration.find(name_of("swscale", f, s));
      // A benchmark that has no recorded time, for instance one left out by a command-line filter,
      // has no ratio to print.
      if (ours == reporter.cpu_per_iteration.end() || theirs == reporter.cpu_per_iteration.end()) continue;
      // The times are seconds per iteration, hence the 1e3 for milliseconds. A ratio above 1 means
      // our conversion costs more CPU than libswscale's.
      std::printf("%s %dx%d to RGBA, ours / libswscale: %.2f (%.2f ms vs %.2f ms CPU per frame)\n",
                  orvex::camera::pixel_format_name(f), s.w, s.h, ours->second / theirs->second, ours->second * 1e3,
                  theirs->second * 1e3);
    }
  benchmark::Shutdown();
  return 0;
}
