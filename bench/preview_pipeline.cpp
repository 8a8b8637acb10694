// A preview-only pipeline fed 1920 x 1080 synthetic frames at 30 a second for
// 10 s: the share of offered frames that ffmpeg took, the preview rate, and
// the studio's own CPU time per second next to ffmpeg's. Run with the canvas
// at the frame size (no resize) and at 1280 x 720 (the feeder resizes every
// frame), and for each with the preview's downscale done three ways side by
// side, sides alternating in one run (three times each): the one the
// pipeline uses, and ffmpeg's bicubic default (as before) and fast bilinear
// through a wrapper of ffmpeg that rewrites the preview's scale flags. On a
// busy machine a side may make fewer previews: ffmpeg's CPU time per
// preview picture is printed too.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "media/pipeline/pipeline_command.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "process_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Figures {
  double taken = 0, previews = 0, studio = 0, ffmpeg = 0;
};

// One side: the pipeline started with `program` as its ffmpeg.
Figures run(std::uint32_t canvas_w, std::uint32_t canvas_h, const std::string& program) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  auto [frames_tx, frames_rx] = orvex::make_frame_channel();
  orvex::OutputSettings out;
  out.width = canvas_w;
  out.height = canvas_h;
  out.fps = 30;
  orvex::ScenePipeline pipeline(out, "libx264");
  pipeline.set_program(program);
  pipeline.attach_frame_receiver("screen", std::move(frames_rx));
  orvex::SceneSource screen;
  screen.id = "screen";
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  (void)pipeline.set_sources({screen});
  auto [preview_tx, preview_rx] = orvex::make_preview_channel();
  auto started = pipeline.start_preview(preview_tx);
  if (!started) {
    std::printf("could not start: %s\n", started.message().c_str());
    return {};
  }
  // Two pictures alternate, as a changing screen would.
  std::shared_ptr<const std::vector<std::uint8_t>> pictures[2];
  for (int p = 0; p < 2; ++p) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kW} * kH * 4);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * (p + 3));
    pictures[p] = bytes;
  }
  std::atomic<bool> done{false};
  std::thread page([&] {
    while (!done.load()) (void)preview_rx.recv_timeout(100ms);
  });

  auto offer_for = [&](std::chrono::seconds length, std::uint64_t* offered, std::uint64_t* accepted) {
    auto next = Clock::now();
    auto until = next + length;
    for (std::uint64_t n = 0; Clock::now() < until; ++n) {
      orvex::CaptureFrame f{Clock::now(), pictures[n % 2], kW, kH, false};
      if (frames_tx.try_send(std::move(f)) == orvex::OfferResult::accepted && accepted) ++*accepted;
      if (offered) ++*offered;
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
  };
  offer_for(2s, nullptr, nullptr);  // ffmpeg connects and settles

  std::uint64_t offered = 0, accepted = 0;
  pipeline.frame_counter()->exchange(0);
  const double self0 = orvex::bench::own_cpu_seconds(), child0 = orvex::bench::cpu_seconds_of(*pipeline.child_pid());
  const auto t0 = Clock::now();
  offer_for(10s, &offered, &accepted);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double self1 = orvex::bench::own_cpu_seconds(), child1 = orvex::bench::cpu_seconds_of(*pipeline.child_pid());
  const std::uint64_t previews = pipeline.frame_counter()->exchange(0);
  pipeline.stop_preview();
  done.store(true);
  page.join();

  Figures f;
  f.taken = offered ? static_cast<double>(accepted) / offered : 0.0;
  f.previews = previews / secs;
  f.studio = (self1 - self0) / secs;
  f.ffmpeg = (child1 - child0) / secs;
  return f;
}

// A wrapper of ffmpeg in `dir` whose arguments have the pipeline's preview
// scale flags replaced by `flags`.
std::string wrapper(const std::filesystem::path& dir, const std::string& flags) {
  const std::string from = fmt::format("480:270:force_original_aspect_ratio=decrease:flags={}", orvex::kPreviewScaleFlags);
  const std::string to = fmt::format("480:270:force_original_aspect_ratio=decrease:flags={}", flags);
  const std::filesystem::path path = dir / ("ffmpeg-" + flags);
  std::ofstream(path) << "#!/bin/bash\nargs=()\nfor a in \"$@\"; do args+=(\"${a//" << from << "/" << to
                      << "}\"); done\nexec ffmpeg \"${args[@]}\"\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("orvex-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  struct Side {
    std::string name, program;
  };
  const std::vector<Side> sides = {{"bicubic (before)", wrapper(dir, "bicubic")},
                                   {std::string(orvex::kPreviewScaleFlags) + " (now)", "ffmpeg"},
                                   {"fast_bilinear", wrapper(dir, "fast_bilinear")}};
  double load[1] = {-1};
  getloadavg(load, 1);
  std::printf("Preview only, 1920x1080 frames offered at 30/s, 10 s a side, sides alternating, three times each; cores = CPU "
              "s per s (load average %.2f at the start, %ld processors)\n",
              load[0], sysconf(_SC_NPROCESSORS_ONLN));
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {1280, 720}}) {
    std::map<std::string, std::vector<Figures>> got;
    for (int round = 0; round < 3; ++round)
      for (const Side& side : sides) got[side.name].push_back(run(w, h, side.program));
    auto mean = [](const std::vector<Figures>& all, double Figures::*field) {
      double sum = 0;
      for (const Figures& f : all) sum += f.*field;
      return all.empty() ? 0.0 : sum / static_cast<double>(all.size());
    };
    const double before = mean(got[sides[0].name], &Figures::ffmpeg) + mean(got[sides[0].name], &Figures::studio);
    const double before_ms = 1000 * mean(got[sides[0].name], &Figures::ffmpeg) / mean(got[sides[0].name], &Figures::previews);
    for (const Side& side : sides) {
      const auto& all = got[side.name];
      const double ffmpeg = mean(all, &Figures::ffmpeg), studio = mean(all, &Figures::studio);
      const double ms = 1000 * ffmpeg / mean(all, &Figures::previews);
      std::printf("canvas %ux%u %-18s ffmpeg %.3f (%.3f %.3f %.3f) + studio %.3f = %.3f cores, %.2f x bicubic; ffmpeg "
                  "%.1f ms a preview, %.2f x bicubic; taken %.3f, preview %.1f/s\n",
                  w, h, side.name.c_str(), ffmpeg, all[0].ffmpeg, all[1].ffmpeg, all[2].ffmpeg, studio, ffmpeg + studio,
                  before > 0 ? (ffmpeg + studio) / before : 0.0, ms, before_ms > 0 ? ms / before_ms : 0.0,
                  mean(all, &Figures::taken), mean(all, &Figures::previews));
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
