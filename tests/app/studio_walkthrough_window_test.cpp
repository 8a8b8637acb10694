// The whole studio in the real window under a private X server, used as a
// person would: the first launch opens Quick Start, the screen preset builds
// the scene, Go Live streams to a loopback RTMP server, REC records for ten
// seconds, and both are stopped with the pointer. ffprobe reads the stream and
// the file; a picture of the screen is kept for every step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::click_element;
using test::Probe;

std::string output_dir() {
  std::string dir = std::string(ORVEX_TEST_BIN_DIR) + "/../test-output/studio_walkthrough";
  fs::create_directories(dir);
  return dir;
}

std::string logs_have(const std::string& text) {
  return "document.getElementById('logs').textContent.includes(" + ::testing::PrintToString(text) + ")";
}

// The number after `name` in ffprobe's output; none while it reads "N/A".
std::optional<double> leading_number(const std::string& text, const std::string& name) {
  const auto at = text.find(name);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text.c_str() + at + name.size();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  return value;
}

TEST(StudioWalkthrough, QuickStartGoLiveRecordTenSecondsAndStopBoth) {
  test::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.running()) << rtmp.error_log();
  test::PulseServer pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.log();
  constexpr int kWidth = 1600, kHeight = 1000;
  test::Xvfb x(kWidth, kHeight);
  ASSERT_TRUE(x.ok());
  test::PrivateProfile profile;
  test::TempDir appdata;
  test::ScopedEnv env("APPDATA", appdata.path().c_str());
  const std::string out = output_dir();
  auto shot = [&](const std::string& step) {
    EXPECT_TRUE(test::screenshot(x.display(), kWidth, kHeight, out + "/" + step + ".png")) << step;
  };

  // A first launch: the default studio (one empty scene) with the destination
  // and the recording folder the user set up before.
  const fs::path recordings = appdata.path() / "recordings";
  fs::create_directories(recordings);
  AppState stored = AppState::default_state();
  const std::string key = "walkthrough" + std::to_string(::getpid());
  stored.settings.rtmp_targets = {{"Custom", rtmp.live_url(), key, std::string("custom")}};
  stored.settings.recording.output_dir = recordings.string();
  stored.settings.recording.format = "mkv";
  ASSERT_TRUE(save_app_state(stored).ok());

  Probe probe(out + "/probe.log", true);
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe.wait_line("loaded"), "loaded");
  ASSERT_EQ(probe.eventually(logs_have("Studio ready"), "true", 60s), "true");
  ASSERT_EQ(probe.eventually("!document.getElementById('showBuilder').classList.contains('hidden')", "true"), "true");
  shot("1-quick-start");

  // Quick Start: the screen demo.
  click_element(probe, ".preset-card[data-preset=\"screen_demo\"]");
  ASSERT_EQ(probe.eventually(logs_have("Starter scene ready: Screen Demo"), "true", 60s), "true");
  EXPECT_EQ(probe.call("return document.getElementById('activeScenePill').textContent"), "\"Screen Demo\"");
  EXPECT_EQ(probe.call("return [...document.querySelectorAll('#sourceList .card .name')].map((n) => n.textContent)"
                       ".includes('Desktop')"),
            "true");
  EXPECT_EQ(probe.eventually("document.getElementById('previewImage').style.display", "\"block\"", 30s), "\"block\"");
  shot("2-scene-built");

  // Go Live.
  click_element(probe, "#btnGoLive");
  test::accept_dialog_if_shown(5s);
  ASSERT_EQ(probe.eventually(logs_have("Go Live confirmed: outbound frames detected."), "true", 40s), "true");
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent.startsWith('Live')", "true", 15s),
            "true");
  std::string streams;
  EXPECT_EQ(test::probe_live_stream(rtmp.live_url() + "/" + key, "stream=codec_type", &streams), 0);
  EXPECT_NE(streams.find("video"), std::string::npos) << streams;
  shot("3-live");

  // Record for ten seconds while live.
  click_element(probe, "#btnRecord");
  ASSERT_EQ(probe.eventually("document.getElementById('btnRecord').classList.contains('recording')", "true", 20s),
            "true");
  std::this_thread::sleep_for(10s);  // the recording's length, not a timing check
  EXPECT_NE(probe.call("return document.getElementById('recTimer').textContent"), "\"00:00\"");
  shot("4-live-and-recording");
  click_element(probe, "#btnRecord");
  ASSERT_EQ(probe.eventually("document.getElementById('btnRecord').classList.contains('recording')", "false", 20s),
            "false");

  // End the stream.
  click_element(probe, "#btnStopLive");
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Ready\"", 15s), "\"Ready\"");
  EXPECT_EQ(probe.call("return await __ORVEX__.core.invoke('get_stream_status', {}).then((s) => s.live)"), "false");
  shot("5-stopped");

  // The recording: one file with video frames, about ten seconds long. Its
  // ffmpeg finishes the file after the stop has been answered; until then the
  // file reads without a duration.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(recordings)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  std::string probed;
  std::optional<double> duration;
  const bool finished = test::eventually(
      [&] {
        probed.clear();
        if (test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                       "stream=nb_read_frames:format=duration", "-of", "default=noprint_wrappers=1",
                       files[0].string()},
                      &probed) != 0)
          return false;
        duration = leading_number(probed, "duration=");
        return duration.has_value();
      },
      90s);  // on two busy cores the recording's encoder runs well behind real time
  ASSERT_TRUE(finished) << probed;
  EXPECT_NE(probed.find("nb_read_frames="), std::string::npos) << probed;
  EXPECT_EQ(probed.find("nb_read_frames=0\n"), std::string::npos) << probed;
  EXPECT_GT(*duration, 8.0) << probed;

  // The key reached neither the page's log nor the window's output.
  EXPECT_EQ(probe.call("return " + logs_have(key)), "false");
  for (const auto& line : probe.lines_since(0)) EXPECT_EQ(line.find(key), std::string::npos) << line;
  probe.send("close");
  EXPECT_EQ(probe.wait_exit(), 0);
  EXPECT_EQ(test::read_file(out + "/probe.log").find(key), std::string::npos);
}

}  // namespace
}  // namespace orvex
