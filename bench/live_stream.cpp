// A 30-second live stream of a 1920 x 1080 synthetic capture source at 30
// frames a second, encoded with libx264 and published to a local RTMP
// server through the media engine: frames sent (ffmpeg's own count) per
// frame offered by the source, and the studio's CPU time per second next to
// ffmpeg's.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/named_thread.hpp"
#include "live_servers.hpp"
#include "media/engine/media_engine.hpp"
#include "offered_capture.hpp"
#include "process_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures a live stream from end to end, with the main thread playing the part of the screen
// capture. Switching to the scene makes the engine ask the backend for a capture, which leaves
// behind the sender that the main thread feeds, so the switch comes before the first offer. The
// stream must be running before its child's pid is read. Counters and CPU times are read on both
// sides of the timed run and reported as differences, which keeps the warm-up out of the figures.
constexpr std::uint32_t kW = 1920, kH = 1080;

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int seconds = std::getenv("ORVEX_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEX_BENCH_SECONDS")) : 30;
  const orvex::bench::LiveServers servers;
  if (!servers.ready(stdout)) return 1;
  const orvex::test::RtmpServer& server = servers.rtmp();
  orvex::AppState state;
  orvex::Scene scene;
  scene.id = "s";
  orvex::SceneSource screen;
  screen.id = "screen";
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  scene.sources.push_back(screen);
  state.scenes.push_back(scene);
  state.active_scene_id = "s";
  state.settings.output = {kW, kH, 30, 6000, 160, "libx264"};

  auto backend = std::make_shared<orvex::bench::OfferedCapture>();
  orvex::EngineOptions options;
  options.capture_backend = backend;
  // Says yes to libx264 alone, so the answer does not depend on the encoders this machine has.
  options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
  orvex::MediaEngine engine(orvex::make_app_state_handle(state), options);
  // The sender is set only when the engine starts a capture; without this check the first offer
  // would dereference an empty optional.
  if (!engine.switch_scene("s") || !backend->sender) return 1;
  auto started = engine.start_stream(*orvex::PublishTarget::check({"bench", server.live_url(), "bench", std::nullopt}));
  if (!started) {
    std::printf("could not start: %s\n", started.message().c_str());
    return 1;
  }

  std::shared_ptr<const std::vector<std::uint8_t>> pictures[2];
  for (int p = 0; p < 2; ++p) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{kW} * kH * 4);
    // The factors 3 and 4 make the two pictures differ: byte 100 is 300 mod 256 = 44 in one and
    // 400 mod 256 = 144 in the other.
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * (p + 3));
    pictures[p] = bytes;
  }
  auto offer_for = [&](std::chrono::seconds length) {
    std::uint64_t offered = 0;
    auto next = Clock::now();
    auto until = next + length;
    for (std::uint64_t n = 0; Clock::now() < until; ++n) {
      (void)backend->sender->try_send(orvex::CaptureFrame{Clock::now(), pictures[n % 2], kW, kH, false});
      // Counts attempts, whatever try_send returned, so a refused frame lowers sent/offered.
      ++offered;
      // Steps from the planned time, not from now, so a late wake-up does not add up: 30 s stays
      // at about 900 offers.
      next += std::chrono::microseconds(33'333);
      std::this_thread::sleep_until(next);
    }
    return offered;
  };
  offer_for(3s);  // ffmpeg connects and settles

  const pid_t ffmpeg = *engine.pipeline_info().child_pid;
  const std::uint64_t sent0 = engine.stream_stats()->frames_sent.load();
  const std::uint64_t dropped0 = engine.stream_stats()->dropped_frames.load();
  const double self0 = orvex::bench::own_cpu_seconds(), child0 = orvex::bench::cpu_seconds_of(ffmpeg);
  const auto t0 = Clock::now();
  const std::uint64_t offered = offer_for(std::chrono::seconds(seconds));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Read before the wait below, to keep that idle time out of the CPU figures, and before the
  // stream stops, since a process that is gone reads as 0.
  const double self1 = orvex::bench::own_cpu_seconds(), child1 = orvex::bench::cpu_seconds_of(ffmpeg);
  // The progress report comes every half second; let the last one arrive.
  std::this_thread::sleep_for(700ms);
  const std::uint64_t sent = engine.stream_stats()->frames_sent.load() - sent0;
  const std::uint64_t dropped = engine.stream_stats()->dropped_frames.load() - dropped0;
  const orvex::StreamStatus status = engine.stream_status();
  engine.stop_stream();

  std::printf("live 1920x1080@30 libx264 for %.1f s: sent/offered %.3f (%llu of %llu), dropped %llu, "
              "health %s, CPU per second: studio %.3f, ffmpeg %.3f\n",
              secs, offered ? static_cast<double>(sent) / offered : 0.0, static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(offered), static_cast<unsigned long long>(dropped),
              std::string(orvex::stream_health_name(status.health)).c_str(), (self1 - self0) / secs,
              (child1 - child0) / secs);
  return 0;
}
