// Switching between two scenes that capture one screen while live, beside
// other work on the machine, with a real nginx-rtmp on loopback and viewers
// that decode the pictures and note when each sound packet arrives: after
// each switch the viewer sees the screen as it is now, never a picture kept
// from the scene's earlier turn on air, and the sound goes on without a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/studio_engine_fixture.hpp"
#include "support/arrival_reader.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/live_ffmpeg.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kW = 320, kH = 180;

// Colours far apart after an encode at a low rate.
constexpr std::uint32_t kPalette[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0xff00ff, 0x00ffff, 0xffffff};
constexpr int kColours = sizeof kPalette / sizeof kPalette[0];

test::Rgb rgb_of(std::uint32_t c) { return {int(c >> 16), int((c >> 8) & 0xff), int(c & 0xff)}; }

// The palette's colour the picture shows, if any.
std::optional<int> colour_index(test::Rgb got) {
  for (int i = 0; i < kColours; ++i)
    if (test::near(got, rgb_of(kPalette[i]), 80)) return i;
  return std::nullopt;
}

// The whole screen in one colour, the next of the palette every second, and
// when each began.
class CyclingScreen {
 public:
  CyclingScreen() : window_(test::TestWindowSpec{0, 0, kW, kH, kPalette[0]}) {
    turns_.push_back({Clock::now(), 0});
    thread_ = std::thread([this] {
      int next = 1;
      while (!stop_.load()) {
        std::this_thread::sleep_for(1s);
        window_.fill(kPalette[next]);
        {
          std::lock_guard lock(mutex_);
          turns_.push_back({Clock::now(), next});
        }
        next = (next + 1) % kColours;
      }
    });
  }
  ~CyclingScreen() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return window_.ok(); }

  // How long before `at` the screen last showed colour `index` (0 while it
  // still does), or nothing when it never did.
  std::optional<Clock::duration> age(int index, Clock::time_point at) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = turns_.size(); i-- > 0;) {
      if (turns_[i].colour != index || turns_[i].from > at) continue;
      if (i + 1 == turns_.size() || turns_[i + 1].from > at) return Clock::duration::zero();
      return at - turns_[i + 1].from;
    }
    return std::nullopt;
  }

 private:
  struct Turn {
    Clock::time_point from;
    int colour;
  };
  test::TestWindow window_;
  mutable std::mutex mutex_;
  std::vector<Turn> turns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

SceneSource stored_source(std::string id, SourceKind kind) {
  SceneSource s;
  s.id = std::move(id);
  s.name = s.id;
  s.kind = kind;
  s.transform = {0, 0, 1, 1, 0, 1};
  return s;
}

SceneSource mic(std::string id) {
  SceneSource s = stored_source(std::move(id), SourceKind::audio_input);
  s.audio.device_id = "orvex_test.monitor";
  return s;
}

class ScreenSwitchLive : public test::StudioEngineTest {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    ORVEX_SKIP_WITHOUT_RTMP_SERVER(server_);
    if (!pulse_.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse_.log();
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(screen_.ok());
    test::move_pointer(kW - 1, kH - 1);
  }
  void TearDown() override {
    StudioEngineTest::TearDown();
    if (load_ > 0) test::terminate(load_);
  }

  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  test::Xvfb x_{kW, kH};
  test::PulseServer pulse_;
  test::RtmpServer server_;
  CyclingScreen screen_;
  int load_ = -1;
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
};

TEST_F(ScreenSwitchLive, BesideOtherWorkEachSwitchShowsTheScreenAsItIsNowAndTheSoundKeepsUp) {
  AppState state = AppState::default_state();
  state.scenes = {Scene{"scene-a", "A", {stored_source("scr-a", SourceKind::screen), mic("mic-a")}},
                  Scene{"scene-b", "B", {stored_source("scr-b", SourceKind::screen), mic("mic-b")}}};
  state.active_scene_id = "scene-a";
  state.settings.output.width = kW;
  state.settings.output.height = kH;
  state.settings.output.fps = 30;
  state.settings.output.video_bitrate = 800;
  start_studio(state, events_);
  if (HasFatalFailure()) return;
  ok("set_active_scene", {{"sceneId", "scene-a"}});
  ok("start_stream", {{"target", {{"label", "local"}, {"url", server_.live_url()}, {"stream_key", "switch_key"},
                                  {"platform", nullptr}}}});
  const std::string url = server_.live_url() + "/switch_key";
  test::ArrivalReader packets(url);
  test::StreamViewer viewer(url, 64, 36);
  ASSERT_TRUE(test::eventually([&] { return viewer.pictures() > 30 && packets.count() > 60; }, 30s))
      << "the viewers got nothing";
  if (test::have_program("stress-ng")) load_ = test::spawn({"stress-ng", "--cpu", "4", "--timeout", "120s"});
  std::this_thread::sleep_for(2s);

  // How old the pictures are that arrive in a span, as a viewer sees them:
  // the oldest, and how many are older than `stale` (with what ages).
  // Also the longest a colour stood at the viewer: the screen changes every
  // second, so a longer one is a still picture.
  struct Ages {
    long long oldest_ms = 0, longest_still_ms = 0;
    int stale = 0, unknown = 0;
    std::string listed;
  };
  auto ages = [&](Clock::time_point from, Clock::time_point to, Clock::duration stale) {
    Ages out;
    std::optional<int> standing;
    Clock::time_point standing_since{};
    for (const test::StreamViewer::Centre& c : viewer.centres()) {
      if (c.arrived < from || c.arrived > to) continue;
      const std::optional<int> index = colour_index(c.colour);
      if (index && index != standing) {
        standing = index;
        standing_since = c.arrived;
      }
      if (index)
        out.longest_still_ms = std::max<long long>(out.longest_still_ms, (c.arrived - standing_since) / 1ms);
      const std::optional<Clock::duration> age = index ? screen_.age(*index, c.arrived) : std::nullopt;
      if (!age) {
        ++out.unknown;
        continue;
      }
      const long long age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*age).count();
      if (*age > stale) {
        ++out.stale;
        if (out.listed.size() < 200) out.listed += " " + std::to_string(age_ms);
      }
      out.oldest_ms = std::max(out.oldest_ms, age_ms);
    }
    return out;
  };
  // The viewer's own delay (the encode, the ingest, the decode) is in every
  // age: on a busy machine it alone reaches half a second and more.
  const auto before = Clock::now();
  std::this_thread::sleep_for(3s);
  const long long delay_ms = ages(before, Clock::now(), Clock::duration::max()).oldest_ms;
  const long long quiet_sound = packets.figures(false, before, Clock::now()).wait_ms;
  const long long quiet_picture = packets.figures(true, before, Clock::now()).wait_ms;
  std::cout << "[ figures ] before the switches: oldest picture " << delay_ms << " ms, longest wait "
            << quiet_picture << " ms picture, " << quiet_sound << " ms sound\n";

  const std::uint64_t rebuilds_before = info().rebuilds;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const auto from = Clock::now();
    // The viewer's delay as it stands now: the load beside the test comes
    // and goes, and the delay with it, switch or no switch.
    const long long delay_now_ms = std::max(delay_ms, ages(from - 1500ms, from, Clock::duration::max()).oldest_ms);
    ok("set_active_scene", {{"sceneId", k % 2 == 0 ? "scene-b" : "scene-a"}});
    // The new composition is on air once the switch is answered: its first
    // pictures reach the viewer within its delay.
    std::this_thread::sleep_for(1500ms);
    const auto to = Clock::now();
    ASSERT_TRUE(packets.reading()) << "the viewer lost the stream";
    const Ages seen = ages(from, to, std::chrono::milliseconds(delay_now_ms) + 500ms);
    const test::ArrivalReader::Figures picture = packets.figures(true, from, to);
    const test::ArrivalReader::Figures sound = packets.figures(false, from, to);
    std::cout << "[ figures ] switch " << k << ": delay before it " << delay_now_ms << " ms, oldest picture "
              << seen.oldest_ms << " ms, older than the delay by"
              << " half a second (ms):" << seen.listed << ", longest still " << seen.longest_still_ms
              << " ms, longest wait " << picture.wait_ms << " ms picture, " << sound.wait_ms << " ms sound\n";
    // Every picture shows the screen as it was at most half a second before
    // the viewer's own delay: neither a source paused under the one on air,
    // nor a new one started from a picture of its last turn, nor the first
    // pictures a new composition's ffmpeg read as it started (1.1 to 5.9 s
    // old on a busy machine). Nor does either composition hold a still
    // picture: a colour stands for its second, give or take the delay.
    EXPECT_EQ(seen.stale, 0) << "pictures older than the viewer's delay by half a second (ms):" << seen.listed;
    EXPECT_LE(seen.longest_still_ms, 2500) << "a still picture";
    EXPECT_EQ(seen.unknown, 0) << "pictures that are not the screen's";
    EXPECT_GT(sound.packets, 0u);
    // Neither waits half a second at a switch, beyond what the machine's load
    // alone made the viewer wait before any.
    EXPECT_LE(sound.wait_ms, std::max<long long>(500, 300 + quiet_sound)) << "sound at " << sound.wait_at_ms;
    EXPECT_LE(picture.wait_ms, std::max<long long>(500, 300 + quiet_picture)) << "picture at " << picture.wait_at_ms;
  }
  EXPECT_GE(info().rebuilds - rebuilds_before, 10u) << "each switch composes anew";
  ok("stop_stream");
  EXPECT_EQ(server_.publish_count(), 1u) << server_.error_log();
}

}  // namespace
}  // namespace orvex
