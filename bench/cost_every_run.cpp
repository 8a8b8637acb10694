// The studio's cost run after run: the composition of one full-screen screen
// at 1080p30 (libx264 veryfast 6000k, 4:2:0, silent AAC) to a loopback RTMP
// server, next to a bare ffmpeg that grabs the same screen with x11grab and
// encodes it the same way, ten runs a side (ORVEX_BENCH_RUNS) of
// ORVEX_BENCH_SECONDS each (default 20).
//
// What makes one run differ from the next, and how the measure keeps it out:
// - First runs pay for what later runs find ready (the page cache, the
//   dynamic loader, the allocator's arenas, the X server's pixmaps): each side
//   runs once as a warm-up before the runs that count. The warm-ups are
//   printed, and counted nowhere.
// - A side's start-up (ffmpeg's, the composition's, the first keyframe) is
//   not part of its cost: a run is measured from once its viewer gets pictures,
//   and a settling time after.
// - The machine changes while the bench runs: the sides go in the order
//   bare, studio, studio, bare, bare, studio, ... so that a drift weighs on
//   both alike, and each run shows beside it what else the machine was doing
//   over its span (/proc/stat: the cores busy outside the bench, and the time
//   the hypervisor took).
// - x264's cost follows the pictures it is given: the screen's animation
//   starts again at each measure, so that every run encodes the same pictures.
//   A bare ffmpeg that falls behind (a busy machine) grabs fewer pictures, or
//   grabs the late ones back to back and encodes only one per 1/30 s: it then
//   does less work than the studio, whose feeder gives ffmpeg exactly 30 a
//   second. The pictures it dropped are printed beside each run.
// - ORVEX_BENCH_CPUS (as taskset takes it, e.g. "0-3") holds both sides to
//   the same processors.
//
// A run's cores are CPU seconds per second of the whole tree of the side over
// exactly the measured span, from /proc: every process the side started
// (found as new descendants of this process, the viewer's ffmpeg excepted),
// the X server both sides grab from, and for the studio its own process less
// the bench's threads (the one that animates the screen for both sides, and
// the one that measures). Each studio run is then put against the median of
// bare's runs (the aim: every run within 1.05x). Beside the cores, each run
// gives the pictures a second its viewer got and the tree's CPU per picture,
// which tell a cheaper run from one that sent fewer pictures.
// ORVEX_BENCH_THREADS=1 also prints, per run, the threads of the studio and
// of the side's ffmpeg that used CPU, to tell a spinning thread.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
// From a side's start to its viewer, and from the viewer's first pictures
// to the measure.
constexpr auto kToViewer = 1s, kSettle = 2s;
constexpr int kWarmUpSeconds = 6;

// Every process on the machine: its parent and its CPU seconds so far.
struct Process {
  pid_t parent = 0;
  double cpu = 0;
};
using Processes = std::map<pid_t, Process>;

Processes all_processes() {
  Processes out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = orvex::test::read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    Process p;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) p.parent = std::atoi(field.c_str());
      if (i == 14 || i == 15) ticks += std::stoull(field);
    }
    p.cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    out[pid] = p;
  }
  ::closedir(dir);
  return out;
}

// `root`'s descendants in `all`, without `root`.
std::set<pid_t> descendants(const Processes& all, pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, p] : all)
      if (found.count(p.parent) && found.insert(pid).second) grew = true;
  }
  found.erase(root);
  return found;
}

// The machine's processors' time so far, in seconds summed over processors.
struct MachineTime {
  double busy = 0, stolen = 0;
};

MachineTime machine_time() {
  std::istringstream stat(orvex::test::read_file("/proc/stat"));
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(user + nice + system + irq + softirq) / tick, static_cast<double>(steal) / tick};
}

// One look at everything a run's cores are made of.
// `own` is this process's CPU, `bench` that of its threads that are the
// bench's and not the studio's: the one that animates the screen and the
// one that measures.
struct Sample {
  Clock::time_point at;
  Processes processes;
  double own = 0, bench = 0;
  MachineTime machine;
};

Sample sample(pid_t animation) {
  const auto before = Clock::now();
  Sample s;
  s.machine = machine_time();
  s.processes = all_processes();
  s.own = orvex::bench::own_cpu_seconds();
  s.bench = orvex::bench::thread_cpu_seconds(animation) + orvex::bench::thread_cpu_seconds(gettid());
  s.at = before + (Clock::now() - before) / 2;
  return s;
}

// What an ffmpeg's progress file says so far: the pictures it dropped
// (grabbed, but not encoded: ffmpeg keeps one picture per 1/30 s, and a
// grab that came late gives two in one).
struct Pictures {
  long dropped = 0;
};

Pictures pictures_in(const std::string& progress) {
  if (progress.empty()) return {};
  const std::string text = orvex::test::read_file(progress);
  const auto at = text.rfind("drop_frames=");
  return {at == std::string::npos ? 0 : std::atol(text.c_str() + at + 12)};
}

struct Run {
  double tree = 0, ffmpeg = 0, own = 0, x = 0, others = 0, stolen = 0, load = 0, at_viewer = 0;
  // Pictures a second the side grabbed and did not encode (bare's ffmpeg).
  double dropped = 0;
  // Cores of the side's processes other than its ffmpeg (none expected),
  // and how many of them ended within the span (their last CPU is not seen).
  double rest = 0;
  int ended = 0;
};

struct Bench {
  pid_t self = getpid();
  pid_t x_server = 0;
  pid_t animation = 0;
  std::set<pid_t> before;  // this process's descendants before any side ran
  std::atomic<int>* phase = nullptr;
  bool threads = false;

  // Measures `seconds` of the running side whose ffmpeg is `ffmpeg`, with
  // this process's CPU in the tree when `studio`.
  Run measure(pid_t ffmpeg, bool studio, const std::string& url, int seconds,
              const std::string& progress = "") const {
    Run run;
    // A viewer that came before the stream was there gets nothing: another
    // one is started then.
    std::optional<orvex::test::CountingViewer> watching;
    for (int attempt = 0; attempt < 3; ++attempt) {
      watching.emplace(url);
      const auto seen_by = Clock::now() + 5s;
      while (watching->frames() == 0 && Clock::now() < seen_by) std::this_thread::sleep_for(100ms);
      if (watching->frames() > 0) break;
    }
    const orvex::test::CountingViewer& viewer = *watching;
    std::this_thread::sleep_for(kSettle);
    *phase = 0;
    const long v0 = viewer.frames();
    const ThreadTimes own0 = threads ? thread_times(self) : ThreadTimes{},
                      ffmpeg0 = threads ? thread_times(ffmpeg) : ThreadTimes{};
    const Pictures p0 = pictures_in(progress);
    const Sample a = sample(animation);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample b = sample(animation);
    const Pictures p1 = pictures_in(progress);
    const long v1 = viewer.frames();
    const double wall = std::chrono::duration<double>(b.at - a.at).count();

    // The side's processes: what this process started since the bench
    // began, but for the viewer; seen at either end of the span.
    std::set<pid_t> side, viewers{viewer.pid()};
    for (const Processes* p : {&a.processes, &b.processes}) {
      for (pid_t v : descendants(*p, viewer.pid())) viewers.insert(v);
      for (pid_t pid : descendants(*p, self))
        if (!before.count(pid)) side.insert(pid);
    }
    for (pid_t v : viewers) side.erase(v);
    auto spent = [&](pid_t pid) {
      const auto at0 = a.processes.find(pid), at1 = b.processes.find(pid);
      if (at1 == b.processes.end()) return 0.0;  // ended in the span: said beside the run
      return at1->second.cpu - (at0 == a.processes.end() ? 0.0 : at0->second.cpu);
    };
    double side_cpu = 0;
    for (pid_t pid : side) {
      if (!b.processes.count(pid)) ++run.ended;
      const double s = spent(pid);
      side_cpu += s;
      if (pid == ffmpeg)
        run.ffmpeg = s / wall;
      else
        run.rest += s / wall;
    }
    run.x = spent(x_server) / wall;
    run.own = studio ? ((b.own - b.bench) - (a.own - a.bench)) / wall : 0;
    run.tree = side_cpu / wall + run.x + run.own;

    // Everything the bench runs (servers, viewer, both sides, animation).
    double bench_cpu = (b.own - a.own);
    for (pid_t pid : descendants(b.processes, self)) bench_cpu += spent(pid);
    run.others = std::max(0.0, (b.machine.busy - a.machine.busy) - bench_cpu) / wall;
    run.stolen = (b.machine.stolen - a.machine.stolen) / wall;
    getloadavg(&run.load, 1);
    run.at_viewer = static_cast<double>(v1 - v0) / wall;
    if (!progress.empty()) run.dropped = static_cast<double>(p1.dropped - p0.dropped) / wall;
    if (threads) {
      if (studio) print_threads("the studio's", own0, thread_times(self), wall);
      print_threads("its ffmpeg's", ffmpeg0, thread_times(ffmpeg), wall);
    }
    return run;
  }

  // CPU seconds of each thread of `pid` so far, by name and thread id.
  using ThreadTimes = std::map<std::pair<std::string, pid_t>, double>;
  static ThreadTimes thread_times(pid_t pid) {
    ThreadTimes out;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
      const pid_t tid = std::atoi(entry->d_name);
      if (tid <= 0) continue;
      std::string name = orvex::test::read_file(fmt::format("{}/{}/comm", tasks, tid));
      while (!name.empty() && name.back() == '\n') name.pop_back();
      out[{name, tid}] = orvex::bench::cpu_seconds_in(fmt::format("{}/{}/stat", tasks, tid));
    }
    ::closedir(dir);
    return out;
  }

  // The threads that used CPU over the span, the same names summed, the
  // busiest first.
  static void print_threads(const char* whose, const ThreadTimes& from, const ThreadTimes& to, double wall) {
    std::map<std::string, std::vector<double>> by_name;
    for (const auto& [key, cpu] : to) {
      const auto was = from.find(key);
      by_name[key.first].push_back((cpu - (was == from.end() ? 0.0 : was->second)) / wall);
    }
    std::string line;
    for (auto& [name, used] : by_name) {
      std::sort(used.rbegin(), used.rend());
      double sum = 0;
      std::string each;
      for (double c : used) {
        sum += c;
        if (c >= 0.002) each += fmt::format("{}{:.3f}", each.empty() ? "" : " ", c);
      }
      if (sum >= 0.002) line += fmt::format(" {} x{} {:.3f} ({})", name, used.size(), sum, each);
    }
    std::printf("         %s threads (cores):%s\n", whose, line.c_str());
  }

  Run bare(const std::string& display, const std::string& url, int seconds) const {
    orvex::test::TempDir dir;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                     "-framerate", std::to_string(kFps), "-video_size", fmt::format("{}x{}", kW, kH),
                                     "-i", display, "-re", "-f", "lavfi", "-i",
                                     "anullsrc=channel_layout=stereo:sample_rate=48000", "-map", "0:v", "-map", "1:a"};
    const std::vector<std::string> encoder = orvex::video_encoder_args("libx264", 6000, kFps);
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-f", "flv", url + "/bare"});
    const std::string progress = (dir.path() / "progress").string();
    args.insert(args.begin() + 1, {"-progress", progress, "-stats_period", "0.1"});
    const pid_t pid = orvex::test::spawn(args, (dir.path() / "ffmpeg.log").string());
    if (pid <= 0) return {};
    std::this_thread::sleep_for(kToViewer);
    Run run = measure(pid, false, url + "/bare", seconds, progress);
    orvex::test::terminate(pid);
    return run;
  }

  Run studio(const std::string& url, int seconds) const {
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
        !pipeline.start_stream(*orvex::PublishTarget::check({"bench", url, "studio", std::nullopt}), output,
                               std::nullopt)) {
      std::fprintf(stderr, "the studio's stream did not start\n");
      return {};
    }
    std::this_thread::sleep_for(kToViewer);
    Run run;
    if (auto ffmpeg = pipeline.child_pid()) run = measure(*ffmpeg, true, url + "/studio", seconds);
    pipeline.stop_ffmpeg_child();
    capture->stop();
    return run;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Row {
  std::string side;
  std::string label;
  Run run;
};

void print_header() {
  std::printf("%-6s %-7s | %5s %6s %5s %5s | %5s %4s %5s | %6s %6s %5s | %s\n", "side", "run", "tree", "ffmpeg",
              "own", "X", "fps", "drop", "ms/p", "others", "stolen", "load", "tree / bare's median");
}

void print_row(const Row& r, double bare_median) {
  std::string ratio = bare_median > 0 ? fmt::format("{:.3f}", r.run.tree / bare_median) : "";
  if (r.label == "warm-up") ratio += " (warm-up, not counted)";
  const double per_picture = r.run.at_viewer > 0 ? 1000 * r.run.tree / r.run.at_viewer : 0;
  std::printf("%-6s %-7s | %5.3f %6.3f %5.3f %5.3f | %5.1f %4.1f %5.1f | %6.2f %6.2f %5.2f | %s\n", r.side.c_str(),
              r.label.c_str(), r.run.tree, r.run.ffmpeg, r.run.own, r.run.x, r.run.at_viewer, r.run.dropped,
              per_picture, r.run.others, r.run.stolen, r.run.load, ratio.c_str());
  if (r.run.rest > 0.005) std::printf("         (the side's other processes: %.3f cores)\n", r.run.rest);
  if (r.run.ended > 0) std::printf("         (%d of the side's processes ended within the span)\n", r.run.ended);
  std::fflush(stdout);
}

// Holds this process, and so everything it starts from now on, to the
// processors `spec` names ("0-3", "1,3,5"); says so, or why not.
void hold_to(const char* spec) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) {
    const auto dash = part.find('-');
    const int lo = std::atoi(part.c_str()), hi = dash == std::string::npos ? lo : std::atoi(part.c_str() + dash + 1);
    for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) == 0 || sched_setaffinity(0, sizeof set, &set) != 0)
    std::printf("ORVEX_BENCH_CPUS=%s not taken: both sides run on every processor\n", spec);
  else
    std::printf("both sides held to processors %s\n", spec);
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
  if (const char* cpus = std::getenv("ORVEX_BENCH_CPUS")) hold_to(cpus);
  orvex::test::TestWindow front({.x = 0, .y = 0, .width = 400, .height = 300, .rgb = 0xe0c020, .title = "front"});
  std::atomic<bool> animating{true};
  std::atomic<pid_t> desktop{0};
  std::atomic<int> phase{0};
  std::thread animate([&] {
    desktop = gettid();
    while (animating) {
      const int i = phase++;
      front.resize(200 + (i * 37) % (static_cast<int>(kW) - 200), 200 + (i * 23) % (static_cast<int>(kH) - 200));
      std::this_thread::sleep_for(33ms);
    }
  });
  while (desktop == 0) std::this_thread::sleep_for(1ms);

  Bench bench;
  bench.x_server = xvfb.pid();
  bench.animation = desktop;
  bench.before = descendants(all_processes(), bench.self);
  bench.phase = &phase;
  bench.threads = std::getenv("ORVEX_BENCH_THREADS") != nullptr;

  double load[1] = {-1};
  getloadavg(load, 1);
  std::printf("1080p30, one full-screen screen, libx264 veryfast 6000k; a warm-up of %d s a side, then %d runs a "
              "side of %d s (bare, studio, studio, bare, ...); cores = CPU s per s; fps = pictures a second at the "
              "viewer; drop = pictures a second bare's ffmpeg grabbed but dropped (two grabs in one 1/30 s after a "
              "late one); ms/p = the tree's CPU ms per picture at the viewer; others = cores busy outside the bench, stolen = cores the hypervisor took, both over the "
              "run's span; load = the 1-minute load average at its end (%.2f at the start, %ld processors)\n",
              kWarmUpSeconds, runs, seconds, load[0], sysconf(_SC_NPROCESSORS_ONLN));
  print_header();
  std::vector<Row> rows;
  auto run_bare = [&](const std::string& label, int s) {
    rows.push_back({"bare", label, bench.bare(xvfb.display(), rtmp.live_url(), s)});
    print_row(rows.back(), 0);
  };
  auto run_studio = [&](const std::string& label, int s) {
    rows.push_back({"studio", label, bench.studio(rtmp.live_url(), s)});
    print_row(rows.back(), 0);
  };
  run_bare("warm-up", kWarmUpSeconds);
  run_studio("warm-up", kWarmUpSeconds);
  for (int k = 1; k <= runs; ++k) {
    if (k % 2) {
      run_bare(std::to_string(k), seconds);
      run_studio(std::to_string(k), seconds);
    } else {
      run_studio(std::to_string(k), seconds);
      run_bare(std::to_string(k), seconds);
    }
  }
  animating = false;
  animate.join();

  std::vector<double> bare_trees, studio_trees;
  for (const Row& r : rows)
    if (r.label != "warm-up") (r.side == "bare" ? bare_trees : studio_trees).push_back(r.run.tree);
  const double bare_median = median(bare_trees);
  std::printf("\nevery run against bare's median tree (%.3f cores; bare's runs from %.3f to %.3f, the studio's "
              "from %.3f to %.3f, median %.3f):\n",
              bare_median, *std::min_element(bare_trees.begin(), bare_trees.end()),
              *std::max_element(bare_trees.begin(), bare_trees.end()),
              *std::min_element(studio_trees.begin(), studio_trees.end()),
              *std::max_element(studio_trees.begin(), studio_trees.end()), median(studio_trees));
  print_header();
  for (const Row& r : rows) print_row(r, bare_median);
  int within = 0;
  for (double t : studio_trees)
    if (bare_median > 0 && t / bare_median <= 1.05) ++within;
  getloadavg(load, 1);
  std::printf("%d of %zu studio runs within 1.05x of bare's median (load average %.2f at the end)\n", within,
              studio_trees.size(), load[0]);
  return 0;
}
