// The studio's cost run after run: the composition of one full-screen screen
// at 1080p30 (libx264 veryfast 6000k, 4:2:0, silent AAC) to a loopback RTMP
// server, next to a bare ffmpeg that grabs the same screen with x11grab and
// encodes it the same way, sides alternating (bare, studio, bare, ...), ten
// runs a side (ORVEX_BENCH_RUNS), ORVEX_BENCH_SECONDS each (default 20).
// The screen's animation starts again at each run's measure, so that every
// run of both sides encodes the same pictures: x264's cost follows what it
// is given, and runs that each caught another part of the animation spread
// by more than the 5% looked for.
//
// Printed per run: the cores (CPU seconds per second) of the side's whole
// tree with the X server, of its ffmpeg alone and (studio) of the studio's
// own process, less the thread that animates the screen for both sides; what a viewer got a second; and for the ffmpeg the minor page
// faults and the context switches a second, and the processors its threads
// ran on at the end, which tell one run's way of working from another's.
// Then each studio run's tree against the median of bare's trees (the aim:
// every run within 1.05x).
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_servers.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/pipeline_command.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30;

// What the kernel counted for every thread of `pid`: minor faults, context
// switches, and the processors the threads last ran on.
struct Counters {
  double faults = 0, switches = 0;
  std::set<int> processors;
};

Counters counters_of(pid_t pid) {
  Counters c;
  const std::string tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return c;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + entry->d_name;
    const std::string stat = orvex::test::read_file(base + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      for (int i = 3; rest >> field; ++i) {
        if (i == 10) c.faults += std::atof(field.c_str());
        if (i == 39) c.processors.insert(std::atoi(field.c_str()));
      }
    }
    std::istringstream status(orvex::test::read_file(base + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        c.switches += std::atof(line.substr(line.find(':') + 1).c_str());
  }
  ::closedir(dir);
  return c;
}

struct Run {
  double tree = 0, ffmpeg = 0, own = 0, at_viewer = 0, faults = 0, switches = 0;
  std::set<int> processors;
};

// This process's CPU seconds but for the thread `desktop`'s.
double studio_cpu_seconds(pid_t desktop) {
  return orvex::bench::own_cpu_seconds() - orvex::bench::thread_cpu_seconds(desktop);
}

// Measures `seconds` of the running side: this process's CPU belongs to it
// (less the thread `desktop`) when `desktop` is set.
// The animation's step, set back to 0 where a measure starts.
using Phase = std::atomic<int>;

Run measure(pid_t server, pid_t ffmpeg, std::optional<pid_t> desktop, const std::string& url, int seconds,
            Phase& phase) {
  Run run;
  orvex::test::CountingViewer viewer(url);
  std::this_thread::sleep_for(2s);
  phase = 0;
  const long v0 = viewer.frames();
  const double s0 = desktop ? studio_cpu_seconds(*desktop) : 0, f0 = orvex::bench::cpu_seconds_of(ffmpeg),
               x0 = orvex::bench::cpu_seconds_of(server);
  const Counters k0 = counters_of(ffmpeg);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double s1 = desktop ? studio_cpu_seconds(*desktop) : 0, f1 = orvex::bench::cpu_seconds_of(ffmpeg),
               x1 = orvex::bench::cpu_seconds_of(server);
  const Counters k1 = counters_of(ffmpeg);
  run.own = (s1 - s0) / wall;
  run.ffmpeg = (f1 - f0) / wall;
  run.tree = (s1 - s0 + f1 - f0 + x1 - x0) / wall;
  run.at_viewer = static_cast<double>(viewer.frames() - v0) / wall;
  run.faults = (k1.faults - k0.faults) / wall;
  run.switches = (k1.switches - k0.switches) / wall;
  run.processors = k1.processors;
  return run;
}

Run bare(pid_t server, const std::string& display, const std::string& url, int seconds, Phase& phase) {
  orvex::test::TempDir dir;
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                   "-framerate", std::to_string(kFps), "-video_size", fmt::format("{}x{}", kW, kH),
                                   "-i", display, "-re", "-f", "lavfi", "-i",
                                   "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v", "-map", "1:a"};
  const std::vector<std::string> encoder = orvex::video_encoder_args("libx264", 6000, kFps);
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "flv", url + "/bare"});
  const pid_t pid = orvex::test::spawn(args, (dir.path() / "ffmpeg.log").string());
  if (pid <= 0) return {};
  std::this_thread::sleep_for(3s);
  Run run = measure(server, pid, std::nullopt, url + "/bare", seconds, phase);
  orvex::test::terminate(pid);
  return run;
}

Run studio(pid_t server, pid_t desktop, const std::string& url, int seconds, Phase& phase) {
  orvex::OutputSettings output{kW, kH, static_cast<std::uint8_t>(kFps), 6000, 128, "libx264"};
  orvex::ScenePipeline pipeline(output, "libx264");
  orvex::SceneSource screen;
  screen.id = "screen";
  screen.name = screen.id;
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  screen.config = orvex::JsonValue{{"fps", kFps}};
  auto capture = orvex::start_direct_capture(screen);
  if (!capture) {
    std::fprintf(stderr, "capture failed: %s\n", capture.message().c_str());
    return {};
  }
  pipeline.attach_frame_receiver(screen.id, std::move(*capture->take_frame_receiver()));
  pipeline.set_stream_stats(std::make_shared<orvex::StreamStats>());
  if (!pipeline.set_sources({screen}) ||
      !pipeline.start_stream(*orvex::PublishTarget::check({"bench", url, "studio", std::nullopt}), output, std::nullopt)) {
    std::fprintf(stderr, "the studio's stream did not start\n");
    return {};
  }
  std::this_thread::sleep_for(3s);
  Run run;
  if (auto ffmpeg = pipeline.child_pid()) run = measure(server, *ffmpeg, desktop, url + "/studio", seconds, phase);
  pipeline.stop_ffmpeg_child();
  capture->stop();
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string processors(const std::set<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int seconds = std::getenv("ORVEX_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEX_BENCH_SECONDS")) : 20;
  const int runs = std::getenv("ORVEX_BENCH_RUNS") ? std::atoi(std::getenv("ORVEX_BENCH_RUNS")) : 10;
  // The screen keeps changing: a window grows and shrinks over another.
  const orvex::bench::LiveServers servers(
      orvex::bench::BenchScreen{static_cast<int>(kW), static_cast<int>(kH), 0x2040a0});
  if (!servers.ready(stderr)) return 1;
  const orvex::test::RtmpServer& rtmp = servers.rtmp();
  const orvex::test::Xvfb& xvfb = servers.xvfb();
  orvex::test::TestWindow front({.x = 0, .y = 0, .width = 400, .height = 300, .rgb = 0xe0c020, .title = "front"});
  std::atomic<bool> animating{true};
  std::atomic<pid_t> desktop{0};
  Phase phase{0};
  std::thread animate([&] {
    desktop = gettid();
    while (animating) {
      const int i = phase++;
      front.resize(200 + (i * 37) % (static_cast<int>(kW) - 200), 200 + (i * 23) % (static_cast<int>(kH) - 200));
      std::this_thread::sleep_for(33ms);
    }
  });
  while (desktop == 0) std::this_thread::sleep_for(1ms);
  double load[1] = {-1};
  getloadavg(load, 1);
  std::printf("1080p30, one full-screen screen, libx264 veryfast 6000k; %d runs a side of %d s, alternating; cores = "
              "CPU s per s (load average %.2f at the start, %ld processors)\n",
              runs, seconds, load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-6s %3s | %5s %6s %5s | %6s | %8s %8s | %s\n", "side", "run", "tree", "ffmpeg", "own", "fps",
              "faults/s", "switch/s", "ffmpeg's processors");
  std::vector<Run> bares, studios;
  auto print = [](const char* side, int k, const Run& r) {
    std::printf("%-6s %3d | %5.2f %6.2f %5.2f | %6.1f | %8.0f %8.0f | %s\n", side, k, r.tree, r.ffmpeg, r.own,
                r.at_viewer, r.faults, r.switches, processors(r.processors).c_str());
    std::fflush(stdout);
  };
  for (int k = 1; k <= runs; ++k) {
    bares.push_back(bare(xvfb.pid(), xvfb.display(), rtmp.live_url(), seconds, phase));
    print("bare", k, bares.back());
    studios.push_back(studio(xvfb.pid(), desktop, rtmp.live_url(), seconds, phase));
    print("studio", k, studios.back());
  }
  animating = false;
  animate.join();
  std::vector<double> bare_trees, studio_ffmpegs;
  for (const Run& r : bares) bare_trees.push_back(r.tree);
  for (const Run& r : studios) studio_ffmpegs.push_back(r.ffmpeg);
  const double bare_median = median(bare_trees);
  int within = 0;
  std::string ratios;
  for (const Run& r : studios) {
    const double ratio = bare_median > 0 ? r.tree / bare_median : 0;
    if (ratio <= 1.05) ++within;
    ratios += fmt::format(" {:.2f}", ratio);
  }
  getloadavg(load, 1);
  std::printf("bare's median tree %.2f cores (from %.2f to %.2f); studio's composition ffmpeg from %.2f to %.2f\n",
              bare_median, *std::min_element(bare_trees.begin(), bare_trees.end()),
              *std::max_element(bare_trees.begin(), bare_trees.end()),
              *std::min_element(studio_ffmpegs.begin(), studio_ffmpegs.end()),
              *std::max_element(studio_ffmpegs.begin(), studio_ffmpegs.end()));
  std::printf("each studio run against bare's median:%s; %d of %zu within 1.05x (load average %.2f at the end)\n",
              ratios.c_str(), within, studios.size(), load[0]);
  return 0;
}
