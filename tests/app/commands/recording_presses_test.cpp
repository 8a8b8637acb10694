// A recording lasts from the press of REC to the press of its stop, also when
// a long operation holds the engine at either press: the file's timeline
// begins at the start's press, and the stop cuts at its own press at once,
// before the engine is free to take the recording off the pipeline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/studio_engine_fixture.hpp"
#include "media/engine/media_engine.hpp"
#include "state/model.hpp"
#include "support/event_recorder.hpp"
#include "support/eventually.hpp"
#include "support/live_ffmpeg.hpp"
#include "support/log_capture.hpp"
#include "support/recording_probe.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RecordingPresses : public test::StudioEngineTest {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
    const std::string image = (dir_.path() / "red.png").string();
    ASSERT_EQ(test::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=64x64",
                         "-frames:v", "1", "-y", image}),
              0);
    AppState state = AppState::default_state();
    SceneSource picture;
    picture.id = "img";
    picture.name = "img";
    picture.kind = SourceKind::image;
    picture.transform = {0, 0, 1, 1, 0, 1};
    picture.config = {{"path", image}};
    state.scenes = {Scene{"scene-a", "A", {picture}}};
    state.active_scene_id = "scene-a";
    state.settings.output = {320, 180, 30, 800, 128, "libx264"};
    state.settings.recording = {(dir_.path() / "videos").string(), "mkv", 23};
    start_studio(state, events_);
  }

  std::future<CommandOutcome> send(const std::string& name) {
    auto done = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = done->get_future();
    core_->dispatcher().dispatch(CommandCall(name, JsonValue::object()),
                                 [done](CommandOutcome o) { done->set_value(std::move(o)); });
    return answer;
  }
  // The engine's exclusive lock, as a change-over that takes seconds holds it.
  auto hold_engine() { return std::unique_lock(core_->shared().engine->mutex()); }

  test::TempDir dir_;
  test::ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  std::shared_ptr<test::EventRecorder> events_ = std::make_shared<test::EventRecorder>();
};

TEST_F(RecordingPresses, TheFileLastsFromPressToPressWhileTheEngineIsHeldAtBoth) {
  test::LogCapture logs;
  Clock::time_point start_press, stop_press, stop_ran;
  std::future<CommandOutcome> started, stopped;
  {
    auto held = hold_engine();
    start_press = Clock::now();
    started = send("start_recording");
    std::this_thread::sleep_for(1500ms);
  }
  const CommandOutcome start = started.get();
  ASSERT_TRUE(start.ok) << start.error;
  const std::string path = JsonValue::parse(start.json);
  std::this_thread::sleep_for(2s);
  bool sound_ended_while_held = false;
  // The status asked while the stop's body waits, twice half a second apart.
  JsonValue cut_status[2];
  {
    auto held = hold_engine();
    stop_press = Clock::now();
    stopped = send("stop_recording");
    // The cut needs no engine: the recording's sound reaches the press and
    // ends (a moment for its last samples later) while the engine is held.
    sound_ended_while_held =
        test::eventually([&] { return !logs.matching("Recording sound: ").empty(); }, 20s);
    for (JsonValue& status : cut_status) {
      std::this_thread::sleep_for(500ms);
      auto asked = send("get_recording_status");
      ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "the status waited for the engine";
      const CommandOutcome answer = asked.get();
      ASSERT_TRUE(answer.ok) << answer.error;
      status = JsonValue::parse(answer.json);
    }
    stop_ran = Clock::now();
  }
  const CommandOutcome stop = stopped.get();
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_TRUE(sound_ended_while_held);
  std::optional<std::shared_future<void>> finished;
  {
    auto held = hold_engine();
    finished = core_->shared().engine->get()->recording_task();
  }
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->wait_for(30s), std::future_status::ready);

  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double between_presses = seconds(stop_press - start_press);
  const double file = test::file_seconds(path);
  const auto sound = logs.matching("Recording sound: ");
  std::printf("[ figures  ] presses %.2f s apart, stop ran %.2f s after its press, file %.2f s, status while held %s; %s\n",
              between_presses, seconds(stop_ran - stop_press), file, cut_status[1].dump().c_str(),
              sound.empty() ? "" : sound.front().c_str());
  // Taken when the bodies ran, the file would be 1.5 s shorter at its start
  // and the stop's wait longer at its end.
  EXPECT_NEAR(file, between_presses, 0.4);
  // Over at the press, with the file as cut: neither its length nor its
  // pictures grow while the stop's body waits.
  for (const JsonValue& status : cut_status) {
    EXPECT_FALSE(status["active"].get<bool>()) << status.dump();
    EXPECT_EQ(status["path"].get<std::string>(), path) << status.dump();
    // Whole seconds between the presses as the engine took them, a hair
    // after the test's own clock readings.
    const auto whole = status["duration_secs"].get<std::uint64_t>();
    EXPECT_TRUE(whole == static_cast<std::uint64_t>(between_presses - 0.05) ||
                whole == static_cast<std::uint64_t>(between_presses + 0.05))
        << status.dump() << " for presses " << between_presses << " s apart";
    EXPECT_GT(status["frames_written"].get<std::uint64_t>(), 0u) << status.dump();
  }
  EXPECT_EQ(cut_status[0].dump(), cut_status[1].dump());
  ASSERT_FALSE(sound.empty());
  EXPECT_NE(sound.front().find("0.00 s came after the stop"), std::string::npos) << sound.front();
  const auto started_line = logs.matching("Recording started → ");
  ASSERT_EQ(started_line.size(), 1u);
  // The press was 1.5 s before the engine took the start.
  const std::string& line = started_line.front();
  const std::size_t ms = line.rfind(" ms after the press)");
  ASSERT_NE(ms, std::string::npos) << line;
  const std::size_t open = line.rfind('(', ms);
  EXPECT_GE(std::stol(line.substr(open + 1, ms - open - 1)), 1500) << line;
}

}  // namespace
}  // namespace orvex
