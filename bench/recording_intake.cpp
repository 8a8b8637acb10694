// The recording's ffmpeg taking 1920 x 1080 programme pictures as fast as it
// can, in the form it used to get them (raw RGBA at a fixed rate on a pipe,
// made 4:2:0 inside that ffmpeg) and the form it gets them in now (4:2:0,
// each picture with its place, as NUT through TimedPictureWriter), without
// and with the libx264 encode to Matroska: the pictures a second it takes,
// its CPU per picture and the bytes across per picture. The forms alternate
// within one run; medians of 3 rounds. The conversion to 4:2:0 that the old
// form paid here is now paid by the composition's ffmpeg, once per picture
// as before: what this shows is the recording ffmpeg's own share.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/recording/recording_encoder.hpp"
#include "media/recording/timed_picture_writer.hpp"
#include "platform/sys/child_process.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int kPictures = 120;
constexpr int kDistinct = 15;

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Moving gradients, as RGBA and as the same pictures in 4:2:0.
struct Pictures {
  std::vector<std::vector<std::uint8_t>> rgba, yuv;
};
Pictures make_pictures() {
  Pictures p;
  for (int k = 0; k < kDistinct; ++k) {
    std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
    std::vector<std::uint8_t> yuv(orvex::recording_picture_bytes(kWidth, kHeight));
    std::uint8_t* u = yuv.data() + std::size_t{kWidth} * kHeight;
    std::uint8_t* v = u + std::size_t{kWidth / 2} * (kHeight / 2);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto r = static_cast<std::uint8_t>((x + 8 * k) * 255 / (kWidth + 120));
        const auto g = static_cast<std::uint8_t>((y + 4 * k) * 255 / (kHeight + 60));
        const auto b = static_cast<std::uint8_t>(((x ^ y) + k) & 0xff);
        std::uint8_t* px = &rgba[(std::size_t{y} * kWidth + x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
        yuv[std::size_t{y} * kWidth + x] = static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 128) / 256 + 16);
        if (x % 2 == 0 && y % 2 == 0) {
          const std::size_t c = std::size_t{y / 2} * (kWidth / 2) + x / 2;
          u[c] = static_cast<std::uint8_t>((-38 * r - 74 * g + 112 * b + 128) / 256 + 128);
          v[c] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 128) / 256 + 128);
        }
      }
    p.rgba.push_back(std::move(rgba));
    p.yuv.push_back(std::move(yuv));
  }
  return p;
}

struct Figures {
  double pictures_per_second = 0;
  double cpu_ms_per_picture = 0;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One ffmpeg fed kPictures as fast as it takes them.
Figures feed(bool timed, bool encode, const Pictures& pictures, const std::filesystem::path& out) {
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error"};
  if (timed)
    args.insert(args.end(), {"-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0", "-f", "nut", "-i", "pipe:0"});
  else
    args.insert(args.end(), {"-f", "rawvideo", "-pixel_format", "rgba", "-video_size", "1920x1080", "-framerate",
                             std::to_string(kFps), "-i", "pipe:0"});
  if (encode) {
    auto codec = orvex::recording_codec_args("libx264", 23);
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-g", std::to_string(2 * kFps)});
    if (timed) args.insert(args.end(), {"-r", std::to_string(kFps), "-fps_mode", "passthrough"});
    args.insert(args.end(), {"-f", "matroska", "-y", out.string()});
  } else {
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-f", "null", "-"});
  }
  using orvex::platform::sys::Stdio;
  const double cpu_before = children_cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  auto child = orvex::platform::sys::ChildProcess::start("ffmpeg", args, {Stdio::pipe, Stdio::null, Stdio::null});
  if (!child) return {};
  auto input = child->take_stdin();
  bool ok = true;
  if (timed) {
    auto writer = orvex::TimedPictureWriter::open(input.get(), kWidth, kHeight, kFps);
    ok = static_cast<bool>(writer);
    for (int i = 0; ok && i < kPictures; ++i) {
      const auto& p = pictures.yuv[static_cast<std::size_t>(i % kDistinct)];
      ok = static_cast<bool>(writer->write(p.data(), p.size(), static_cast<std::uint64_t>(i)));
    }
    if (ok) (void)writer->finish();
  } else {
    for (int i = 0; ok && i < kPictures; ++i) {
      const auto& p = pictures.rgba[static_cast<std::size_t>(i % kDistinct)];
      ok = write_all(input.get(), p.data(), p.size());
    }
  }
  input.reset();
  (void)child->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!ok) return {};
  return {kPictures / seconds, (children_cpu_seconds() - cpu_before) * 1e3 / kPictures};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const Pictures pictures = make_pictures();
  const auto out = std::filesystem::temp_directory_path() / "orvex-bench-recording-intake.mkv";
  for (bool encode : {false, true}) {
    std::vector<double> rate[2], cpu[2];
    for (int round = 0; round < 3; ++round)
      for (bool timed : {false, true}) {
        const Figures f = feed(timed, encode, pictures, out);
        rate[timed].push_back(f.pictures_per_second);
        cpu[timed].push_back(f.cpu_ms_per_picture);
      }
    const char* what = encode ? "libx264 fast CRF 23 to Matroska" : "no encode (4:2:0 to the null output)";
    std::printf("1920x1080, %s:\n", what);
    std::printf("  before: raw RGBA at a fixed rate  %6.1f pictures/s  %6.1f ms CPU per picture  %.1f MB across\n",
                median(rate[0]), median(cpu[0]), kWidth * kHeight * 4 / 1e6);
    std::printf("  now:    4:2:0 with places (NUT)   %6.1f pictures/s  %6.1f ms CPU per picture  %.1f MB across\n",
                median(rate[1]), median(cpu[1]), orvex::recording_picture_bytes(kWidth, kHeight) / 1e6);
    std::printf("  now / before: rate %.2f, CPU per picture %.2f\n", median(rate[1]) / std::max(median(rate[0]), 1e-9),
                median(cpu[1]) / std::max(median(cpu[0]), 1e-9));
  }
  std::filesystem::remove(out);
  return 0;
}
