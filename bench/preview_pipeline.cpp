// A preview-only pipeline fed 1920 x 1080 synthetic frames at 30 a second for
// 10 s: the share of offered frames that ffmpeg took, the preview rate, and
// the studio's own CPU time per second next to ffmpeg's. Run once with the
// canvas at the frame size (no resize) and once at 1280 x 720 (the feeder
// resizes every frame).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "media/pipeline/scene_pipeline.hpp"
#include "process_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void run(std::uint32_t canvas_w, std::uint32_t canvas_h) {
  constexpr std::uint32_t kW = 1920, kH = 1080;
  auto [frames_tx, frames_rx] = orvex::make_frame_channel();
  orvex::OutputSettings out;
  out.width = canvas_w;
  out.height = canvas_h;
  out.fps = 30;
  orvex::ScenePipeline pipeline(out, "libx264");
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
    return;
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

  std::printf("canvas %ux%u: taken/offered %.3f (%llu of %llu), preview %.1f/s, CPU per second: studio %.3f, ffmpeg %.3f\n",
              canvas_w, canvas_h, offered ? static_cast<double>(accepted) / offered : 0.0,
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(offered), previews / secs,
              (self1 - self0) / secs, (child1 - child0) / secs);
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  run(1920, 1080);
  run(1280, 720);
  return 0;
}
