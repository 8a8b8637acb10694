// A screen and a window, captured on a private 1080p X server, streamed
// together at 30 frames a second to a loopback RTMP server, several runs:
// each run reaches the server at the output rate, or the stream's status
// says it does not: its picture rate, which follows what the ingest took
// over the last 2 s, or its health, which bears a shortfall shorter than its
// patience as one gap (a busy machine's slump of a few seconds in the middle
// of a run leaves it healthy, and only the rate tells it). ffmpeg times each capture input by its declared rate
// alone, so an input written only as fast as its capture delivers would hold
// the whole programme to that capture's rate while ffmpeg and the other
// feeders wait: a window whose capture is slow must not slow the stream.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "support/eventually.hpp"
#include "support/rtmp_server.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr unsigned kFps = 30;
using Clock = std::chrono::steady_clock;

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

SceneSource source(std::string id, SourceKind kind, Transform at, JsonValue config) {
  SceneSource s;
  s.id = std::move(id);
  s.name = s.id;
  s.kind = kind;
  s.transform = at;
  s.config = std::move(config);
  return s;
}

struct RunResult {
  unsigned window_fps = 0;  // the rate the window was captured at
  double at_server = 0;     // pictures a second the viewer got
  bool degraded = false;    // the health said degraded (or recovering) during the span
  double lowest_fps = 0;    // the lowest picture rate the status gave for the span
  double ffmpeg_cores = 0, own_cores = 0;
};

}  // namespace

// Runs alternate between a window captured at the output rate and one whose
// capture delivers a third of it (a slow source on a busy machine): each run of
// the first kind reaches the server at the output rate or its status says it
// does not; a slow source must not slow the programme, so its best run keeps
// the rate the machine reached with both sources at full rate.
TEST(ScreenAndWindowStream, EveryRunReachesTheServerAtTheOutputRateOrSaysItDoesNot) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::Xvfb xvfb(kW, kH);
  ASSERT_TRUE(xvfb.ok());
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::move_pointer(kW - 1, kH - 1);
  // The screen keeps changing: a window grows and shrinks over the background;
  // the captured window is a real one of its own.
  test::BusyDesktop desktop(kW, kH);
  const test::TestWindow& captured = desktop.captured();

  // ORVEX_TEST_RUNS sets the runs (default 4, half of each kind).
  const int runs = std::getenv("ORVEX_TEST_RUNS") ? std::max(2, std::atoi(std::getenv("ORVEX_TEST_RUNS"))) : 4;
  constexpr int kSeconds = 8;
  std::vector<RunResult> results;
  for (int run = 0; run < runs; ++run) {
    RunResult result;
    result.window_fps = run % 2 == 0 ? kFps : kFps / 3;
    const SceneSource screen = source(fmt::format("00000000-0000-4000-8000-0000000001{:02}", run), SourceKind::screen,
                                      {0, 0, 1, 1, 0, 1}, JsonValue{{"fps", kFps}});
    const SceneSource window = source(fmt::format("00000000-0000-4000-8000-0000000002{:02}", run), SourceKind::window,
                                      {0.6f, 0.6f, 0.35f, 0.35f, 0, 1},
                                      JsonValue{{"targetId", std::to_string(captured.id())}, {"fps", result.window_fps}});
    auto screen_capture = start_direct_capture(screen);
    ASSERT_TRUE(screen_capture) << screen_capture.message();
    auto window_capture = start_direct_capture(window);
    ASSERT_TRUE(window_capture) << window_capture.message();

    OutputSettings output{kW, kH, kFps, 6000, 128, "libx264"};
    ScenePipeline pipeline(output, "libx264");
    auto stats = std::make_shared<StreamStats>();
    pipeline.set_stream_stats(stats);
    pipeline.attach_frame_receiver(screen.id, std::move(*screen_capture->take_frame_receiver()));
    pipeline.attach_frame_receiver(window.id, std::move(*window_capture->take_frame_receiver()));
    ASSERT_TRUE(pipeline.set_sources({screen, window}));
    const std::string key = fmt::format("screen_window_{}", run);
    auto started =
        pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), key, std::nullopt}), output, std::nullopt);
    ASSERT_TRUE(started) << started.message();
    ASSERT_TRUE(test::eventually([&] { return stats->frames_sent.load() > 0; }, 30s)) << server.error_log();
    // What waited while the publish connected goes out in a burst first.
    std::this_thread::sleep_for(2s);
    test::CountingViewer viewer(server.live_url() + "/" + key);
    ASSERT_TRUE(test::eventually([&] { return viewer.frames() > 0; }, 20s));
    std::this_thread::sleep_for(1s);
    const pid_t ffmpeg = *pipeline.child_pid();
    const long v0 = viewer.frames();
    const double f0 = test::cpu_seconds_of(ffmpeg), o0 = own_cpu_seconds();
    const auto t0 = Clock::now();
    result.lowest_fps = kFps * 2.0;
    // The rate read at a look covers the 2 s before it: the looks from 1 s
    // into the span to 1 s past it each cover at least a second of it.
    auto look = [&] {
      std::this_thread::sleep_for(250ms);
      if (stats->delivery.load() != StreamHealth::healthy) result.degraded = true;
      if (Clock::now() - t0 >= 1s)
        result.lowest_fps =
            std::min(result.lowest_fps, static_cast<double>(stats->picture_rate_centi.load()) / 100.0);
    };
    while (Clock::now() - t0 < std::chrono::seconds(kSeconds)) look();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    result.at_server = static_cast<double>(viewer.frames() - v0) / wall;
    result.ffmpeg_cores = (test::cpu_seconds_of(ffmpeg) - f0) / wall;
    result.own_cores = (own_cpu_seconds() - o0) / wall;
    for (const auto past = Clock::now(); Clock::now() - past < 1s;) look();
    pipeline.stop_ffmpeg_child();
    screen_capture->stop();
    window_capture->stop();
    double load[1] = {-1};
    getloadavg(load, 1);
    std::printf("[ figures ] run %d, window at %u/s: %.2f pictures/s at the server, status fps %.2f at the lowest, "
                "health %s, ffmpeg %.2f cores, studio %.2f, load %.1f\n",
                run, result.window_fps, result.at_server, result.lowest_fps,
                result.degraded ? "not healthy" : "healthy", result.ffmpeg_cores, result.own_cores, load[0]);
    std::fflush(stdout);
    results.push_back(result);
  }

  double full_best = 0, slow_best = 0;
  for (std::size_t run = 0; run < results.size(); ++run) {
    const RunResult& r = results[run];
    if (r.window_fps == kFps) {
      full_best = std::max(full_best, r.at_server);
      EXPECT_TRUE(r.at_server >= 0.9 * kFps || r.degraded || r.lowest_fps < 0.9 * kFps)
          << "run " << run << ": " << r.at_server << " pictures a second at the server, while the status's fps read "
          << r.lowest_fps << " at the lowest and the health stayed healthy";
    } else {
      slow_best = std::max(slow_best, r.at_server);
    }
  }
  EXPECT_GE(slow_best, 0.8 * std::min<double>(kFps, full_best))
      << "a window captured at " << kFps / 3 << "/s held the programme to " << slow_best
      << " pictures a second; with both at full rate the machine reached " << full_best;
}
