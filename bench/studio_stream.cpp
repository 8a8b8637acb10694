// A 60-second 1920 x 1080 stream at 30 frames a second of a full-screen X11
// capture, driven through the studio's own commands (tools/orvex-cmd: a
// preview of the scene, start_stream, get_stream_status, stop_stream) to a
// local RTMP server, while the screen keeps changing. Prints the frames sent
// (ffmpeg's own count) against the frames offered (30 per second of the
// stream), the dropped frames, and the cores used by the studio, its ffmpeg
// and the X server.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sys/child_process.hpp"
#include "process_cpu.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Measures a live stream by taking two readings, kRun apart, of the studio's stream status and of
// the CPU time of three processes, and reporting the differences. main prepares a private display,
// a local RTMP server and a saved state, then starts orvex-cmd and drives it through Studio, which
// exchanges one JSON object per line. The state must be saved before the studio starts, and the
// stream must be running before find_process can pick out its ffmpeg. A second thread keeps the
// screen changing until the last reading is done.
constexpr int kW = 1920, kH = 1080, kFps = 30;
constexpr auto kRun = 60s;

// The process of program `name` whose environment holds `env` and whose
// command line holds `needle`.
pid_t find_process(const std::string& name, const std::string& env, const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only the entries of /proc whose names are all digits are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = orvex::test::read_file(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, so the text up to the first one is the
    // program as it was started, and /usr/bin/ffmpeg compares as ffmpeg. Kernel threads have an
    // empty cmdline and are passed over.
    if (cmdline.empty() || fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != name) continue;
    const std::string environ = orvex::test::read_file(entry.path() / "environ");
    if (environ.find(env) != std::string::npos && cmdline.find(needle) != std::string::npos) return std::stoi(pid);
  }
  // No process matched; callers get -1 in place of a process id.
  return -1;
}

// Owns the orvex-cmd child and has one command in flight at a time, since call blocks until its
// answer arrives.
class Studio {
 public:
  Studio(const std::string& program, const orvex::test::EnvChanges& env, const std::string& err)
      : child_({program}, env, err) {}
  // Sends the command with a new id and reads lines until one carries that id, dropping the
  // others. A line that is an object without an id counts as -1, which no command uses because ids
  // start at 1. If read_line gives nothing, the result is an empty object, so a caller can test
  // for "ok".
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_++;
    child_.write_line(nlohmann::json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump());
    while (auto line = child_.read_line(60000)) {
      auto json = nlohmann::json::parse(*line, nullptr, false);
      if (json.value("id", -1) == id) return json;
    }
    return nlohmann::json::object();
  }
  int finish() { return child_.finish(60000); }

 private:
  orvex::test::PipedChild child_;
  int next_ = 1;
};

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  if (!orvex::test::have_program("ffmpeg") || !orvex::test::have_program("Xvfb")) {
    std::puts("skipped: ffmpeg or Xvfb missing");
    // A missing tool or server counts as a skip, not a failure, hence exit code 0.
    return 0;
  }
  orvex::test::Xvfb xvfb(kW, kH);
  orvex::test::RtmpServer server;
  if (!xvfb.ok() || !server.running()) {
    std::puts("skipped: Xvfb or the RTMP server did not start");
    return 0;
  }
  orvex::test::TempDir home;
  orvex::AppState state = orvex::AppState::default_state();
  orvex::SceneSource screen;
  screen.id = "bench-screen";
  screen.name = "Screen";
  screen.kind = orvex::SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  screen.config = {{"fps", kFps}};
  state.scenes = {{"bench-scene", "Bench", {screen}}};
  state.active_scene_id = "bench-scene";
  state.settings.output = {kW, kH, kFps, 6000, 160, "libx264"};
  {
    // save_app_state takes no path, so APPDATA directs it to the temporary home for this block.
    // The studio is later started with the same value and so finds this state.
    orvex::test::ScopedEnv appdata("APPDATA", home.path().c_str());
    orvex::test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    if (!orvex::save_app_state(state).ok()) return 1;
  }

  // The screen changes all the time: a window grows and shrinks over another.
  orvex::test::TestWindow back({.x = 0, .y = 0, .width = kW, .height = kH, .rgb = 0x2040a0, .title = "back"});
  orvex::test::TestWindow front({.x = 0, .y = 0, .width = kW / 2, .height = kH / 2, .rgb = 0xe0c020, .title = "front"});
  // Atomic because the main thread clears it while the animation thread reads it.
  std::atomic<bool> animating{true};
  std::thread animate([&] {
    for (int i = 0; animating; ++i) {
      // The remainders keep the window between 200 x 200 and 1919 x 1079, inside the screen. At
      // step 50 the width is 200 + 1850 % 1720 = 330 and the height 200 + 1150 % 880 = 470.
      front.resize(200 + (i * 37) % (kW - 200), 200 + (i * 23) % (kH - 200));
      orvex::test::move_pointer((i * 11) % kW, (i * 7) % kH);
      std::this_thread::sleep_for(33ms);
    }
  });

  // The program is expected one folder above the one that holds this benchmark.
  const std::string cmd = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "orvex-cmd").string();
  const std::string key = "bench_key_7d1c2e";
  Studio studio(cmd,
                {{"APPDATA", home.path().string()},
                 {"HOME", home.path().string()},
                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"NO_COLOR", "1"}},
                (home.path() / "studio.err").string());
  const nlohmann::json target = {{"target", {{"label", "bench"}, {"url", server.live_url()}, {"stream_key", key}}}};
  studio.call("start_preview", {{"sceneId", "bench-scene"}, {"fps", kFps}, {"previewWidth", 0}});
  auto started = studio.call("start_stream", target);
  if (!started.contains("ok")) {
    std::printf("start_stream failed: %s\n", started.dump().c_str());
    return 1;
  }
  // A viewer, so that the server forwards the stream as to a real audience.
  const pid_t viewer = orvex::test::spawn({"ffmpeg", "-loglevel", "error", "-i", server.live_url() + "/" + key, "-f",
                                           "null", "-"});
  std::this_thread::sleep_for(5s);  // past the start

  // The temporary home in the environment tells this run's processes from other studios on the
  // machine. The viewer is an ffmpeg too, but its command line has no -filter_complex, so it is
  // not taken for the encoder.
  const std::string mine = "APPDATA=" + home.path().string();
  const pid_t studio_pid = find_process("orvex-cmd", mine, "orvex-cmd");
  const pid_t ffmpeg_pid = find_process("ffmpeg", mine, "-filter_complex");
  auto status = [&] { return studio.call("get_stream_status")["ok"]; };
  // Taken after the start-up wait, so frames sent or dropped before this point are subtracted from
  // the result.
  auto before = status();
  const auto t0 = Clock::now();
  const double studio0 = orvex::bench::cpu_seconds_of(studio_pid);
  const double ffmpeg0 = orvex::bench::cpu_seconds_of(ffmpeg_pid);
  const double x0 = orvex::bench::cpu_seconds_of(xvfb.pid());
  std::this_thread::sleep_for(kRun);
  auto after = status();
  // The divisor is the measured time, not kRun, because the sleep and the status call can make the
  // interval longer.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // CPU seconds divided by elapsed seconds give cores: 90 CPU seconds over 60 s would be 1.5.
  const double studio_cores = (orvex::bench::cpu_seconds_of(studio_pid) - studio0) / secs;
  const double ffmpeg_cores = (orvex::bench::cpu_seconds_of(ffmpeg_pid) - ffmpeg0) / secs;
  const double x_cores = (orvex::bench::cpu_seconds_of(xvfb.pid()) - x0) / secs;
  studio.call("stop_stream");
  studio.call("stop_preview");
  // Must come before the join, as the thread's loop ends only when it sees this flag cleared.
  animating = false;
  animate.join();
  orvex::test::terminate(viewer);
  studio.finish();

  const long sent = after.value("frames_sent", 0L) - before.value("frames_sent", 0L);
  const long dropped = after.value("dropped_frames", 0L) - before.value("dropped_frames", 0L);
  // An interval of exactly 60 s offers 1800 frames, so 1791 sent would print as 99.50%.
  const double offered = secs * kFps;
  std::printf("studio_stream %dx%d@%d, %.1f s through orvex-cmd (live: %s)\n", kW, kH, kFps, secs,
              after.value("live", false) ? "yes" : "no");
  std::printf("  frames sent %ld of %.0f offered: %.2f%%   dropped %ld\n", sent, offered, 100.0 * sent / offered,
              dropped);
  std::printf("  cores: studio %.2f   ffmpeg %.2f   X server %.2f   (%ld processors)\n", studio_cores, ffmpeg_cores,
              x_cores, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
