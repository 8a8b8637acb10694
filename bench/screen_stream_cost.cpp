// The cost of streaming a 1920 x 1080 screen: the studio (its own process
// with the capture, the feeder and the readers, its ffmpeg child, and the X
// server) next to a bare ffmpeg that grabs the same screen with x11grab and
// encodes it the same way (libx264 veryfast 6000k, 4:2:0, silent AAC) to the
// same loopback RTMP server, sides alternating in one run, at 30 and at 60
// frames a second. Prints the cores (CPU seconds per second) of each side,
// their ratio (the aim: at most 1.25) and the frames ffmpeg sent against
// those the rate asks for.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"
#include "support/x_test_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kW = 1920, kH = 1080;

struct Side {
  double cores = 0;   // all of it: process(es) and X server
  double server = 0;  // the X server's part
  double own = 0;     // the studio's own process
  double sent_per_asked = 0;
};

double seconds_of(int seconds) { return static_cast<double>(seconds); }

Side bare_ffmpeg(pid_t server, const std::string& display, const std::string& url, unsigned fps, int seconds) {
  Side side;
  orvex::test::TempDir dir;
  const std::string log_path = (dir.path() / "ffmpeg.log").string();
  const double x0 = orvex::bench::cpu_seconds_of(server);
  const auto t0 = Clock::now();
  int pid = orvex::test::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-f", "x11grab", "-framerate", std::to_string(fps), "-video_size",
       std::to_string(kW) + "x" + std::to_string(kH), "-i", display, "-re", "-f", "lavfi", "-i",
       "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
       "veryfast", "-tune", "zerolatency", "-b:v", "6000k", "-pix_fmt", "yuv420p", "-profile:v", "high", "-c:a", "aac",
       "-b:a", "128k", "-t", std::to_string(seconds), "-f", "flv", url + "/bare"},
      log_path);
  if (pid <= 0) return side;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double process = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  side.server = (orvex::bench::cpu_seconds_of(server) - x0) / wall;
  side.cores = process / wall + side.server;
  std::string text = orvex::test::read_file(log_path);
  std::regex frame_re("frame= *([0-9]+)");
  long frames = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame_re); it != std::sregex_iterator(); ++it)
    frames = std::stol((*it)[1]);
  side.sent_per_asked = static_cast<double>(frames) / (seconds_of(seconds) * fps);
  return side;
}

Side studio(pid_t server, const std::string& url, unsigned fps, int seconds) {
  Side side;
  orvex::SceneSource screen;
  screen.id = "screen";
  screen.name = "bench screen";
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  screen.config = orvex::JsonValue::object();
  auto capture = orvex::start_wgc_capture(screen);
  if (!capture) {
    std::fprintf(stderr, "capture failed: %s\n", capture.message().c_str());
    return side;
  }
  orvex::OutputSettings output{kW, kH, static_cast<std::uint8_t>(fps), 6000, 128, "libx264"};
  orvex::ScenePipeline pipeline(output, "libx264");
  auto stats = std::make_shared<orvex::StreamStats>();
  pipeline.set_stream_stats(stats);
  pipeline.attach_frame_receiver(screen.id, std::move(*capture->take_frame_receiver()));
  if (!pipeline.set_sources({screen}) ||
      !pipeline.start_stream(*orvex::PublishTarget::check({"bench", url, "studio", std::nullopt}), output, std::nullopt)) {
    std::fprintf(stderr, "the studio's stream did not start\n");
    return side;
  }
  std::this_thread::sleep_for(3s);  // ffmpeg connects and settles
  const pid_t ffmpeg = *pipeline.child_pid();
  const std::uint64_t sent0 = stats->frames_sent.load();
  const double self0 = orvex::bench::own_cpu_seconds(), child0 = orvex::bench::cpu_seconds_of(ffmpeg),
               x0 = orvex::bench::cpu_seconds_of(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double self1 = orvex::bench::own_cpu_seconds(), child1 = orvex::bench::cpu_seconds_of(ffmpeg),
               x1 = orvex::bench::cpu_seconds_of(server);
  // Both counts are read as the last progress report (every half second)
  // left them, so they lag alike.
  const std::uint64_t sent = stats->frames_sent.load() - sent0;
  pipeline.stop_ffmpeg_child();
  capture->stop();
  side.server = (x1 - x0) / wall;
  side.own = (self1 - self0) / wall;
  side.cores = (self1 - self0 + child1 - child0) / wall + side.server;
  // Each count may lag by up to half a second: about 3% of 15 s either way.
  side.sent_per_asked = static_cast<double>(sent) / (wall * fps);
  return side;
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int seconds = std::getenv("ORVEX_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEX_BENCH_SECONDS")) : 15;
  orvex::test::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  orvex::test::RtmpServer rtmp;
  if (!rtmp.running()) {
    std::fprintf(stderr, "nginx with the rtmp module is not available\n");
    return 1;
  }
  orvex::test::TestWindow window({.x = 100, .y = 100, .width = 800, .height = 600, .rgb = 0x3060c0, .title = "bench"});
  std::printf("Streaming a %ux%u screen, libx264 veryfast 6000k 4:2:0, %d s a side (cores = CPU s per s, X server "
              "included; load average %.2f at the start)\n",
              kW, kH, seconds, [] {
                double load[1] = {0};
                return getloadavg(load, 1) == 1 ? load[0] : -1.0;
              }());
  for (unsigned fps : {30u, 60u}) {
    Side bare = bare_ffmpeg(xvfb.pid(), xvfb.display(), rtmp.live_url(), fps, seconds);
    Side ours = studio(xvfb.pid(), rtmp.live_url(), fps, seconds);
    Side bare2 = bare_ffmpeg(xvfb.pid(), xvfb.display(), rtmp.live_url(), fps, seconds);
    const double bare_cores = (bare.cores + bare2.cores) / 2;
    // Under load a side may send fewer frames than asked: the cost per
    // frame sent puts the two on the same footing.
    const double bare_sent = (bare.sent_per_asked + bare2.sent_per_asked) / 2;
    std::printf("%u fps: bare ffmpeg x11grab %.2f / %.2f cores (X %.2f), sent/asked %.3f | studio %.2f cores (own process "
                "%.2f, X %.2f), sent/asked %.3f | ratio studio/bare %.2f, per frame sent %.2f (aim: at most 1.25)\n",
                fps, bare.cores, bare2.cores, bare.server, bare.sent_per_asked, ours.cores, ours.own, ours.server,
                ours.sent_per_asked, bare_cores > 0 ? ours.cores / bare_cores : 0.0,
                bare_cores > 0 && ours.sent_per_asked > 0 ? (ours.cores / ours.sent_per_asked) / (bare_cores / bare_sent) : 0.0);
  }
  return 0;
}
