// How long a change that needs a new composition takes while live, quiet and
// beside `stress-ng --cpu 8`: a scene switch, a source taken off air and a
// source added, each ORVEX_BENCH_CHANGES times (default 5; each undone after,
// untimed), at 1080p30 to a loopback RTMP server. The screen shows a red quarter (top
// left) in blue; the scene on air is the screen over the whole canvas.
//
// Printed per kind of change: the answer (the pipeline's call, which returns
// once the next composition is on air) and, side by side, the time from the
// call to the first picture at a viewer that shows the change, median and
// longest.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "live_servers.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/child_process.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30;
constexpr orvex::test::Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

orvex::SceneSource screen_source(const std::string& id, orvex::Transform where) {
  orvex::SceneSource s;
  s.id = id;
  s.name = id;
  s.kind = orvex::SourceKind::screen;
  s.transform = where;
  s.config = orvex::JsonValue{{"fps", kFps}};
  return s;
}

// One kind of change: the scene it puts on air and what a viewer then sees
// at a point of the picture.
struct Change {
  std::string name;
  std::vector<orvex::SceneSource> scene;
  double fx, fy;
  orvex::test::Rgb shows;
};

struct Timing {
  std::vector<double> answer_s, viewer_s;
  int failed = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Makes the change, then waits for the viewer's first picture that shows it.
void run_change(orvex::ScenePipeline& pipeline, orvex::test::StreamViewer& viewer, const Change& change,
                const std::vector<orvex::SceneSource>& back, Timing& timing) {
  const auto t0 = Clock::now();
  auto done = pipeline.set_sources(change.scene);
  const double answer = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!done) {
    std::fprintf(stderr, "%s failed: %s\n", change.name.c_str(), done.message().c_str());
    ++timing.failed;
  } else {
    timing.answer_s.push_back(answer);
    for (auto from = t0; Clock::now() - t0 < 30s;) {
      auto picture = viewer.picture_after(from, 5000ms);
      from = Clock::now();
      if (picture && picture->width > 0 && orvex::test::shows(*picture, change.fx, change.fy, change.shows)) {
        timing.viewer_s.push_back(std::chrono::duration<double>(from - t0).count());
        break;
      }
    }
  }
  // Back to the scene before, and settled, untimed.
  (void)pipeline.set_sources(back);
  std::this_thread::sleep_for(2s);
}

void run_phase(const char* phase, const std::string& url, int changes) {
  orvex::OutputSettings output{kW, kH, static_cast<std::uint8_t>(kFps), 6000, 128, "libx264"};
  orvex::ScenePipeline pipeline(output, "libx264");
  const orvex::SceneSource whole = screen_source("screen", {0, 0, 1, 1, 0, 1});
  const orvex::SceneSource corner = screen_source("screen-corner", {0.5f, 0.5f, 0.5f, 0.5f, 0, 1});
  std::vector<orvex::CaptureHandle> captures;
  for (const orvex::SceneSource& s : {whole, corner}) {
    auto capture = orvex::start_direct_capture(s);
    if (!capture) {
      std::fprintf(stderr, "capture failed: %s\n", capture.message().c_str());
      return;
    }
    pipeline.attach_frame_receiver(s.id, std::move(*capture->take_frame_receiver()));
    captures.push_back(std::move(*capture));
  }
  const std::vector<orvex::SceneSource> on_air = {whole};
  pipeline.set_stream_stats(std::make_shared<orvex::StreamStats>());
  const std::string key = fmt::format("answer-{}", phase);
  if (!pipeline.set_sources(on_air) ||
      !pipeline.start_stream(*orvex::PublishTarget::check({"bench", url, key, std::nullopt}), output, std::nullopt) ||
      !pipeline.wait_until_on_air(30s)) {
    std::fprintf(stderr, "the stream did not start\n");
    return;
  }
  std::this_thread::sleep_for(3s);
  orvex::test::StreamViewer viewer(url + "/" + key, 64, 36);
  std::this_thread::sleep_for(4s);
  orvex::SceneSource off = whole;
  off.on_air_enabled = false;
  const std::vector<Change> kinds = {
      // Another scene: the screen shrunk to the bottom-right quarter, black elsewhere.
      {"switch", {corner}, 0.25, 0.25, kBlack},
      // The only source off air: a black canvas.
      {"on-air toggle", {off}, 0.25, 0.25, kBlack},
      // The shrunk screen over the whole one: its red quarter at the centre's bottom right.
      {"add source", {whole, corner}, 0.625, 0.625, kRed},
  };
  std::map<std::string, Timing> timings;
  for (int k = 0; k < changes; ++k)
    for (const Change& change : kinds) run_change(pipeline, viewer, change, on_air, timings[change.name]);
  double load[1] = {-1};
  getloadavg(load, 1);
  for (const Change& change : kinds) {
    const Timing& t = timings[change.name];
    std::printf("%-6s %-14s | answer %5.2f s median %5.2f s longest | viewer's first new picture %5.2f s median %5.2f s "
                "longest | %zu/%d seen, %d failed (load %.1f)\n",
                phase, change.name.c_str(), median(t.answer_s),
                t.answer_s.empty() ? 0 : *std::max_element(t.answer_s.begin(), t.answer_s.end()), median(t.viewer_s),
                t.viewer_s.empty() ? 0 : *std::max_element(t.viewer_s.begin(), t.viewer_s.end()), t.viewer_s.size(),
                changes, t.failed, load[0]);
  }
  std::fflush(stdout);
  (void)pipeline.stop_stream();
  for (auto& capture : captures) capture.stop();
}

}  // namespace

int main() {
  orvex::platform::sys::ignore_broken_pipe_signal();
  const int changes = std::getenv("ORVEX_BENCH_CHANGES") ? std::atoi(std::getenv("ORVEX_BENCH_CHANGES")) : 5;
  const orvex::bench::LiveServers servers(
      orvex::bench::BenchScreen{static_cast<int>(kW), static_cast<int>(kH), 0x0000ff});
  if (!servers.ready(stderr)) return 1;
  const orvex::test::RtmpServer& rtmp = servers.rtmp();
  orvex::test::TestWindow red({.x = 0, .y = 0, .width = static_cast<int>(kW / 2), .height = static_cast<int>(kH / 2),
                               .rgb = 0xff0000, .title = "red"});
  (void)kBlue;
  double load[1] = {-1};
  getloadavg(load, 1);
  std::printf("Changes that need a new composition, live at 1080p30, %d of each (load average %.2f, %ld processors)\n",
              changes, load[0], sysconf(_SC_NPROCESSORS_ONLN));
  run_phase("quiet", rtmp.live_url(), changes);
  if (!orvex::test::have_program("stress-ng")) {
    std::fprintf(stderr, "stress-ng is not installed: no loaded phase\n");
    return 0;
  }
  const int stress = orvex::test::spawn({"stress-ng", "--cpu", "8", "--timeout", "600s"}, "/dev/null");
  std::this_thread::sleep_for(2s);
  run_phase("loaded", rtmp.live_url(), changes);
  if (stress > 0) orvex::test::terminate(stress);
  return 0;
}
