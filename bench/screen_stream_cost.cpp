// The cost of streaming screens: the studio (its own process with the
// captures, the feeders and the readers, its ffmpeg child, and the X server)
// next to a bare ffmpeg that grabs the same screen with x11grab and lays out
// and encodes the same picture the same way (libx264 veryfast 6000k, 4:2:0, a
// keyframe every 2 s, silent AAC) to the same loopback RTMP server, sides
// alternating in one run (bare, studio, bare), at 720p30, 1080p30, 1080p60
// and 1440p30 with 1, 2 and 4 sources: one screen over the whole canvas, the
// others the same screen shrunk to a quarter of it, in its corners.
//
// Printed per case: the cores (CPU seconds per second, X server included) of
// each side and their ratio (the aim at 1080p30: at most 1.25), the ratio per
// frame that reached the server (under load a side may fall behind), the
// studio process's own cores, the rate each side reached at the server (read
// by a viewer) and the resident memory of the studio and of its ffmpeg while
// streaming. ORVEX_BENCH_SECONDS sets the seconds a side (default 8);
// ORVEX_BENCH_CASES keeps only the cases whose name holds it ("1080p30"),
// ORVEX_BENCH_SOURCES only those of at most that many sources.
// Then the studio side makes ORVEX_BENCH_CHANGES (default 5) change-overs
// (a rebuild: the next composition beside the running one until it is on
// air) and prints, per case, how long the overlap lasted (the rebuild's
// call, median and longest) and the extra cores it cost over the steady
// rate meanwhile (studio, both ffmpegs and the X server).
// ORVEX_BENCH_ALT_FFMPEG names a program (a wrapper of ffmpeg that changes its
// arguments) for a second studio side, run right after the first, so that a
// change of the composition's command line is weighed in the same run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/pipeline_command.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  std::uint32_t width, height, fps;
  std::string name() const { return fmt::format("{}p{}", height, fps); }
};

struct Side {
  double cores = 0;   // all of it: process(es) and X server
  double own = 0;     // the studio's own process
  double at_server = 0;  // pictures a second that reached the server
  double studio_mib = 0, ffmpeg_mib = 0;
  // The change-overs: how long each lasted, and the cores above the steady
  // rate they cost meanwhile.
  std::vector<double> overlap_s, overlap_extra_cores;
};

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A viewer of the stream: its progress file tells how many pictures reached
// it, so the rate at the server is read between two moments.
class Viewer {
 public:
  explicit Viewer(const std::string& url) {
    progress_ = (dir_.path() / "progress").string();
    pid_ = orvex::test::spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-stats_period", "0.25",
                               "-progress", progress_, "-i", url, "-c", "copy", "-f", "null", "-"},
                              (dir_.path() / "viewer.log").string());
  }
  ~Viewer() {
    if (pid_ > 0) orvex::test::terminate(pid_);
  }
  long frames() const {
    const std::string text = orvex::test::read_file(progress_);
    auto at = text.rfind("frame=");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 6);
  }

 private:
  orvex::test::TempDir dir_;
  std::string progress_;
  int pid_ = -1;
};

// Where source k lies: the first over the whole canvas, the others in the
// top-right, bottom-left and bottom-right quarters.
orvex::Transform tile(std::size_t k) {
  if (k == 0) return {0, 0, 1, 1, 0, 1};
  const float x = k == 2 ? 0.0f : 0.5f, y = k == 1 ? 0.0f : 0.5f;
  return {x, y, 0.5f, 0.5f, 0, 1};
}

Side bare_ffmpeg(pid_t server, const std::string& display, const std::string& url, const Case& c,
                 std::size_t sources, int seconds) {
  Side side;
  orvex::test::TempDir dir;
  const std::string size = fmt::format("{}x{}", c.width, c.height);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  for (std::size_t k = 0; k < sources; ++k)
    args.insert(args.end(), {"-f", "x11grab", "-framerate", std::to_string(c.fps), "-video_size", size, "-i", display});
  args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000"});
  std::string graph;
  if (sources == 1) {
    graph = "[0:v]null[v]";
  } else {
    graph = "[0:v]null[b0]";
    for (std::size_t k = 1; k < sources; ++k) {
      const orvex::Transform t = tile(k);
      graph += fmt::format(";[{}:v]scale={}:{}[s{}];[b{}][s{}]overlay=x={}:y={}[{}]", k, c.width / 2, c.height / 2,
                           k, k - 1, k, static_cast<std::uint32_t>(t.x * c.width),
                           static_cast<std::uint32_t>(t.y * c.height),
                           k + 1 == sources ? std::string("v") : fmt::format("b{}", k));
    }
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", fmt::format("{}:a", sources)});
  const std::vector<std::string> encoder = orvex::video_encoder_args("libx264", 6000, c.fps);
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "flv", url + "/bare"});
  const pid_t pid = orvex::test::spawn(args, (dir.path() / "ffmpeg.log").string());
  if (pid <= 0) return side;
  std::this_thread::sleep_for(3s);  // connected and settled, past the first keyframe
  Viewer viewer(url + "/bare");
  std::this_thread::sleep_for(2s);
  const long f0 = viewer.frames();
  const double p0 = orvex::bench::cpu_seconds_of(pid), x0 = orvex::bench::cpu_seconds_of(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  side.cores = (orvex::bench::cpu_seconds_of(pid) - p0 + orvex::bench::cpu_seconds_of(server) - x0) / wall;
  side.at_server = static_cast<double>(viewer.frames() - f0) / wall;
  side.ffmpeg_mib = resident_mib(pid);
  orvex::test::terminate(pid);
  return side;
}

Side studio(pid_t server, const std::string& url, const Case& c, std::size_t sources, int seconds,
            const std::string& program = {}) {
  Side side;
  orvex::OutputSettings output{c.width, c.height, static_cast<std::uint8_t>(c.fps), 6000, 128, "libx264"};
  orvex::ScenePipeline pipeline(output, "libx264");
  if (!program.empty()) pipeline.set_program(program);
  std::vector<orvex::SceneSource> scene;
  std::vector<orvex::CaptureHandle> captures;
  for (std::size_t k = 0; k < sources; ++k) {
    orvex::SceneSource screen;
    screen.id = fmt::format("screen-{}", k);
    screen.name = screen.id;
    screen.kind = orvex::SourceKind::screen;
    screen.transform = tile(k);
    screen.config = orvex::JsonValue{{"fps", c.fps}};
    auto capture = orvex::start_direct_capture(screen);
    if (!capture) {
      std::fprintf(stderr, "capture failed: %s\n", capture.message().c_str());
      return side;
    }
    pipeline.attach_frame_receiver(screen.id, std::move(*capture->take_frame_receiver()));
    captures.push_back(std::move(*capture));
    scene.push_back(std::move(screen));
  }
  auto stats = std::make_shared<orvex::StreamStats>();
  pipeline.set_stream_stats(stats);
  if (!pipeline.set_sources(scene) ||
      !pipeline.start_stream(*orvex::PublishTarget::check({"bench", url, "studio", std::nullopt}), output, std::nullopt)) {
    std::fprintf(stderr, "the studio's stream did not start\n");
    return side;
  }
  std::this_thread::sleep_for(3s);
  Viewer viewer(url + "/studio");
  std::this_thread::sleep_for(2s);
  const pid_t ffmpeg = *pipeline.child_pid();
  const long f0 = viewer.frames();
  const double self0 = orvex::bench::own_cpu_seconds(), child0 = orvex::bench::cpu_seconds_of(ffmpeg),
               x0 = orvex::bench::cpu_seconds_of(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double self1 = orvex::bench::own_cpu_seconds(), child1 = orvex::bench::cpu_seconds_of(ffmpeg),
               x1 = orvex::bench::cpu_seconds_of(server);
  side.at_server = static_cast<double>(viewer.frames() - f0) / wall;
  side.studio_mib = resident_mib(getpid());
  side.ffmpeg_mib = resident_mib(ffmpeg);
  const double steady = (self1 - self0 + child1 - child0 + x1 - x0) / wall;
  const int changes = std::getenv("ORVEX_BENCH_CHANGES") ? std::atoi(std::getenv("ORVEX_BENCH_CHANGES")) : 5;
  for (int k = 0; k < changes; ++k) {
    // Everything the studio's side spends: its own process, its ffmpegs
    // (the one that runs, and those that ended and were waited for) and the
    // X server.
    auto spent = [&] {
      const std::optional<pid_t> child = pipeline.child_pid();
      return orvex::bench::own_cpu_seconds() + orvex::bench::ended_children_cpu_seconds() +
             (child ? orvex::bench::cpu_seconds_of(*child) : 0.0) + orvex::bench::cpu_seconds_of(server);
    };
    const double s0 = spent();
    const auto c0 = Clock::now();
    if (auto rebuilt = pipeline.rebuild(); !rebuilt) {
      std::fprintf(stderr, "change-over failed: %s\n", rebuilt.message().c_str());
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - c0).count();
    const double extra = (spent() - s0) / took - steady;
    side.overlap_s.push_back(took);
    side.overlap_extra_cores.push_back(extra);
    std::this_thread::sleep_for(2s);
  }
  pipeline.stop_ffmpeg_child();
  for (auto& capture : captures) capture.stop();
  side.own = (self1 - self0) / wall;
  side.cores = (self1 - self0 + child1 - child0 + x1 - x0) / wall;
  return side;
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int seconds = std::getenv("ORVEX_BENCH_SECONDS") ? std::atoi(std::getenv("ORVEX_BENCH_SECONDS")) : 8;
  const std::string only = std::getenv("ORVEX_BENCH_CASES") ? std::getenv("ORVEX_BENCH_CASES") : "";
  const std::size_t most_sources =
      std::getenv("ORVEX_BENCH_SOURCES") ? static_cast<std::size_t>(std::atoi(std::getenv("ORVEX_BENCH_SOURCES"))) : 0;
  const std::string alt = std::getenv("ORVEX_BENCH_ALT_FFMPEG") ? std::getenv("ORVEX_BENCH_ALT_FFMPEG") : "";
  orvex::test::RtmpServer rtmp;
  if (!rtmp.running()) {
    std::fprintf(stderr, "nginx with the rtmp module is not available\n");
    return 1;
  }
  double load[1] = {-1};
  getloadavg(load, 1);
  std::printf("Screens streamed, libx264 veryfast 6000k 4:2:0, %d s a side, sides bare / studio / bare; cores = CPU s "
              "per s with the X server (load average %.2f at the start, %ld processors)\n",
              seconds, load[0], sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-8s %3s | %-11s %6s | %6s %5s %6s | %5s %5s | %8s %8s\n", "case", "src", "bare cores", "fps", "studio",
              "own", "fps", "ratio", "/frm", "studioMB", "ffmpegMB");
  for (const Case& c : {Case{1280, 720, 30}, Case{1920, 1080, 30}, Case{1920, 1080, 60}, Case{2560, 1440, 30}}) {
    if (!only.empty() && c.name().find(only) == std::string::npos) continue;
    orvex::test::Xvfb xvfb(static_cast<int>(c.width), static_cast<int>(c.height));
    if (!xvfb.ok()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    // The screen keeps changing: a window grows and shrinks over another.
    orvex::test::TestWindow back({.x = 0, .y = 0, .width = static_cast<int>(c.width),
                                  .height = static_cast<int>(c.height), .rgb = 0x2040a0, .title = "back"});
    orvex::test::TestWindow front({.x = 0, .y = 0, .width = 400, .height = 300, .rgb = 0xe0c020, .title = "front"});
    std::atomic<bool> animating{true};
    std::thread animate([&] {
      for (int i = 0; animating; ++i) {
        front.resize(200 + (i * 37) % (static_cast<int>(c.width) - 200),
                     200 + (i * 23) % (static_cast<int>(c.height) - 200));
        std::this_thread::sleep_for(33ms);
      }
    });
    for (std::size_t sources : {1u, 2u, 4u}) {
      if (most_sources > 0 && sources > most_sources) continue;
      Side bare = bare_ffmpeg(xvfb.pid(), xvfb.display(), rtmp.live_url(), c, sources, seconds);
      Side ours = studio(xvfb.pid(), rtmp.live_url(), c, sources, seconds);
      Side bare2 = bare_ffmpeg(xvfb.pid(), xvfb.display(), rtmp.live_url(), c, sources, seconds);
      const double bare_cores = (bare.cores + bare2.cores) / 2;
      const double bare_rate = (bare.at_server + bare2.at_server) / 2;
      const double ratio = bare_cores > 0 ? ours.cores / bare_cores : 0;
      const double per_frame =
          bare_cores > 0 && bare_rate > 0 && ours.at_server > 0 ? (ours.cores / ours.at_server) / (bare_cores / bare_rate) : 0;
      std::printf("%-8s %3zu | %4.2f/%4.2f %6.1f | %6.2f %5.2f %6.1f | %5.2f %5.2f | %8.0f %8.0f\n", c.name().c_str(),
                  sources, bare.cores, bare2.cores, bare_rate, ours.cores, ours.own, ours.at_server, ratio, per_frame,
                  ours.studio_mib, ours.ffmpeg_mib);
      if (!ours.overlap_s.empty()) {
        std::vector<double> took = ours.overlap_s, extra = ours.overlap_extra_cores;
        std::sort(took.begin(), took.end());
        std::sort(extra.begin(), extra.end());
        std::printf("%-8s %3zu | change-overs: %zu, overlap %.2f s median, %.2f s longest; extra cores meanwhile %.2f "
                    "median, %.2f most (%.2f core-seconds a change at the median)\n",
                    c.name().c_str(), sources, took.size(), took[took.size() / 2], took.back(), extra[extra.size() / 2],
                    extra.back(), took[took.size() / 2] * extra[extra.size() / 2]);
      }
      if (!alt.empty()) {
        Side other = studio(xvfb.pid(), rtmp.live_url(), c, sources, seconds, alt);
        std::printf("%-8s %3zu | %-18s | %6.2f %5.2f %6.1f | %5.2f       (%s)\n", c.name().c_str(), sources, "", other.cores,
                    other.own, other.at_server, bare_cores > 0 ? other.cores / bare_cores : 0, alt.c_str());
      }
      std::fflush(stdout);
    }
    animating = false;
    animate.join();
  }
  return 0;
}
