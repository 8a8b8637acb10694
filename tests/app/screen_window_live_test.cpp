// The studio program (tools/orvex-cmd) live at 1080p30 with a screen and a
// window source on a private X server, previewing as the page does, to nginx's
// rtmp module on loopback: each of several runs reaches the server at the
// output rate, or the stream's health says it does not.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sys/child_process.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kFps = 30;

// Runs the studio program as a child and speaks to it over its pipes, one JSON request per line.
// Requests are strictly one at a time: call() writes and then reads until its own answer turns up,
// so a Studio must not be shared between threads.
class Studio {
 public:
  // Every data directory points below `home`, so the child finds the state the test saved there
  // with the same APPDATA and leaves the user's own settings alone. What the child writes as
  // errors goes to the file `err`, which the assertions below print when a command fails.
  Studio(const fs::path& home, const std::string& err)
      : child_({test::orvex_cmd_path()},
               {{"APPDATA", home.string()},
                {"HOME", home.string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                {"NO_COLOR", "1"}},
               err) {}
  int pid() const { return child_.pid(); }
  // Answers the whole reply, or an empty object when the lines end or none comes within 60
  // seconds. Callers therefore test contains("ok") instead of catching an error. The limit holds
  // for each line read, not for the whole call: a child that keeps writing other lines can make it
  // last longer.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const int id = next_++;
    child_.write_line(nlohmann::json{{"cmd", cmd}, {"args", args}, {"id", id}}.dump());
    while (auto line = child_.read_line(60000)) {
      // With exceptions turned off, a line that isn't JSON parses to a discarded value, which is
      // no object and is passed over. So is an object without an id: it counts as -1, while the
      // ids sent start at 1.
      auto json = nlohmann::json::parse(*line, nullptr, false);
      if (json.is_object() && json.value("id", -1) == id) return json;
    }
    return nlohmann::json::object();
  }
  int finish() { return child_.finish(60000); }

 private:
  test::PipedChild child_;
  int next_ = 1;
};

SceneSource source(std::string id, SourceKind kind, Transform at, JsonValue config) {
  SceneSource s;
  s.id = std::move(id);
  s.name = "n-" + s.id;
  s.kind = kind;
  s.transform = at;
  s.config = std::move(config);
  return s;
}

}  // namespace

TEST(ScreenWindowLive, EveryRunReachesTheServerAtTheOutputRateOrTheHealthSaysSo) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) GTEST_SKIP() << "Xvfb did not start";
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse.log();
  // Declared after the X server, so it is destroyed before it. The window captured below belongs
  // to this desktop, which has to outlive all the runs.
  test::BusyDesktop desktop(kW, kH);
  const test::TestWindow& captured = desktop.captured();

  test::TempDir home;
  AppState state = AppState::default_state();
  Scene scene{"scene-sw", "Screen and window", {}};
  scene.sources.push_back(source("screen-1", SourceKind::screen, {0, 0, 1, 1, 0, 1}, {{"fps", kFps}}));
  scene.sources.push_back(source("window-1", SourceKind::window, {0.6f, 0.6f, 0.35f, 0.35f, 0, 1},
                                 {{"targetId", std::to_string(captured.id())}, {"fps", kFps}}));
  // The programme's sound from a device, whose timestamps come from its own
  // clock, beside the pictures timed by their count.
  SceneSource mic = source("mic", SourceKind::audio_input, {0, 0, 1, 1, 0, 1}, JsonValue::object());
  mic.audio.device_id = "orvex_test.monitor";
  scene.sources.push_back(mic);
  state.scenes = {scene};
  state.active_scene_id = "scene-sw";
  state.settings.output = {kW, kH, kFps, 6000, 160, "libx264"};
  {
    // The state must be on disk before the first studio starts, and in the directory that studio
    // gets as its APPDATA. The block ends the changes to this process's environment once the save
    // is done.
    test::ScopedEnv appdata("APPDATA", home.path().c_str());
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ASSERT_TRUE(save_app_state(state).ok());
  }

  // ORVEX_TEST_RUNS sets the runs (default 3), each a studio of its own.
  const int runs = std::getenv("ORVEX_TEST_RUNS") ? std::max(1, std::atoi(std::getenv("ORVEX_TEST_RUNS"))) : 3;
  constexpr int kSeconds = 10;
  for (int run = 0; run < runs; ++run) {
    Studio studio(home.path(), (home.path() / "studio.err").string());
    // The page's road: a preview of the scene, then live with it.
    auto preview = studio.call("start_preview", {{"sceneId", "scene-sw"}, {"fps", kFps}, {"previewWidth", 0}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump() << test::read_file(home.path() / "studio.err");
    // A key for each run, so that a viewer cannot pick up the stream of the run before.
    const std::string key = "sw_key_" + std::to_string(run);
    auto started = studio.call(
        "start_stream", {{"target", {{"label", "local"}, {"url", server.live_url()}, {"stream_key", key}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << test::read_file(home.path() / "studio.err");
    // What waited while the publish connected goes out in a burst first.
    std::this_thread::sleep_for(3s);
    test::CountingViewer viewer(server.live_url() + "/" + key);
    // Counting starts from a viewer that already receives pictures and has had a second to settle;
    // otherwise the time it takes to connect would lower the measured rate.
    ASSERT_TRUE(test::eventually([&] { return viewer.frames() > 0; }, 20s));
    std::this_thread::sleep_for(1s);
    // The process ids and the CPU times serve the printed figures only. Without an ffmpeg the id
    // is -1, and the run is still judged by its rate and health.
    auto pids = test::live_ffmpeg_pids(studio.pid());
    const int ffmpeg = pids.empty() ? -1 : pids[0];
    const long v0 = viewer.frames();
    const double f0 = test::cpu_seconds_of(ffmpeg), s0 = test::cpu_seconds_of(studio.pid());
    const auto t0 = Clock::now();
    bool degraded = false;
    nlohmann::json status;
    while (Clock::now() - t0 < std::chrono::seconds(kSeconds)) {
      std::this_thread::sleep_for(500ms);
      // One reading other than "healthy" marks the whole run, even if the health recovers later; a
      // status without a health counts as not healthy too.
      status = studio.call("get_stream_status")["ok"];
      if (status.value("health", "") != "healthy") degraded = true;
    }
    // The loop ends at the first check past ten seconds, and each status call adds its own time,
    // so the rate is divided by the time that really passed.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = static_cast<double>(viewer.frames() - v0) / wall;
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("run %d: %.2f pictures/s at the server, health %s (last %s), dropped %ld, ffmpeg %.2f cores, "
                "studio %.2f, load %.1f\n",
                run, rate, degraded ? "not healthy" : "healthy", status.value("health", "").c_str(),
                status.value("dropped_frames", 0L), (test::cpu_seconds_of(ffmpeg) - f0) / wall,
                (test::cpu_seconds_of(studio.pid()) - s0) / wall, load[0]);
    std::fflush(stdout);
    ASSERT_TRUE(studio.call("stop_stream").contains("ok"));
    studio.finish();
    // The limit is 0.9 * 30 = 27 pictures a second. For example, 285 pictures in 10.2 s make 27.9
    // and pass whatever the health said; 260 in the same time make 25.5 and pass only if some
    // reading was not healthy.
    EXPECT_TRUE(rate >= 0.9 * kFps || degraded) << "run " << run << ": " << rate
                                                << " pictures a second at the server while the health said healthy";
  }
}

}  // namespace orvex
