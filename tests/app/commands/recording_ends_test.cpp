// Through the command runner: the page hears "recording:stopped" when the
// recording's ffmpeg dies, a studio that goes away (SIGTERM, kill -9) leaves
// a file that plays up to that moment, and a microphone added from the page
// stores the device it shows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "state/model.hpp"
#include "state/state_file.hpp"
#include "support/child_pipes.hpp"
#include "support/eventually.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_probe.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command runner as a child process on a temporary folder and checks what is left of a
// recording when one side of it dies. RecordingStudio writes the state file first and starts the
// child after that, then talks to it in JSON lines: a line with "cmd" is an answer, the others are
// events. call() reads past events and keeps their names, and event() looks through those names
// before it reads on, so an event that came ahead of an answer is not lost.
class RecordingStudio {
 public:
  explicit RecordingStudio(const fs::path& dir, bool with_sound = false) : dir_(dir) {
    AppState state = AppState::default_state();
    state.settings.output = {320, 180, 30, 1000, 128, "libx264"};
    state.settings.recording = {(dir / "videos").string(), "mkv", 23};
    {
      // Saving goes by this process's APPDATA, so it is set for this block alone; the child gets
      // the same folder through env below.
      test::ScopedEnv appdata("APPDATA", dir.c_str());
      EXPECT_TRUE(save_app_state(state).ok());
    }
    test::EnvChanges env{{"APPDATA", dir.string()},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                         {"NO_COLOR", "1"}};
    // No sound server unless the test brings its own.
    if (!with_sound) env["PULSE_SERVER"] = "unix:/nonexistent";
    child_ = std::make_unique<test::PipedChild>(std::vector<std::string>{test::orvex_cmd_path(), "--serial"}, env,
                                                (dir / "stderr.log").string());
  }
  // The answer of one call; the events before it are kept.
  JsonValue call(const std::string& cmd, const JsonValue& args = JsonValue::object()) {
    EXPECT_TRUE(child_->write_line(JsonValue({{"cmd", cmd}, {"args", args}}).dump()));
    // The 60 s count for each line, not for the whole call: an event that arrives starts the wait
    // again.
    while (auto line = child_->read_line(60000)) {
      JsonValue value = JsonValue::parse(*line);
      if (value.contains("cmd")) return value;
      events_.push_back(value.value("event", ""));
    }
    ADD_FAILURE() << "no answer to " << cmd << "\n" << log();
    return JsonValue();
  }
  // Waits for the event `name`.
  bool event(const std::string& name, int timeout_ms) {
    // Names stay in events_ after a match, so a kept event answers later questions too. Names that
    // the loop below passes over are dropped: wait for events in the order in which they come.
    if (std::find(events_.begin(), events_.end(), name) != events_.end()) return true;
    while (auto line = child_->read_line(timeout_ms)) {
      JsonValue value = JsonValue::parse(*line);
      if (value.value("event", "") == name) return true;
    }
    return false;
  }
  test::PipedChild& child() { return *child_; }
  std::string log() const { return test::read_file(dir_ / "stderr.log"); }

 private:
  fs::path dir_;
  std::unique_ptr<test::PipedChild> child_;
  std::vector<std::string> events_;
};

using test::file_seconds;
using test::pid_with_argument;

class RecordingEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  }
};

TEST_F(RecordingEnds, AKilledRecordingFfmpegIsToldToThePageAndShownOff) {
  test::TempDir dir;
  RecordingStudio studio(dir.path());
  JsonValue started = studio.call("start_recording");
  ASSERT_TRUE(started.contains("ok")) << started.dump() << studio.log();
  const std::string path = started["ok"];
  auto pid = pid_with_argument(path);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(studio.event("recording:stopped", 20000)) << studio.log();
  // Asked after the event, so the recording must already count as over when the page hears of it.
  JsonValue status = studio.call("get_recording_status");
  EXPECT_EQ(status["ok"]["active"], false) << status.dump();
  EXPECT_NE(studio.log().find("Recording stopped: "), std::string::npos);
  EXPECT_EQ(studio.child().finish(), 0);
}

TEST_F(RecordingEnds, AStudioThatGoesAwayLeavesAFileThatPlays) {
  // SIGTERM can be caught and SIGKILL cannot, so in the second round no code of the studio runs at
  // the end and the file depends on ffmpeg alone.
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    test::TempDir dir;
    RecordingStudio studio(dir.path());
    // The file's timeline begins with the press.
    const auto since = std::chrono::steady_clock::now();
    JsonValue started = studio.call("start_recording");
    ASSERT_TRUE(started.contains("ok")) << started.dump() << studio.log();
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(::kill(studio.child().pid(), signal), 0);
    const double until_signal = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    // The recording's ffmpeg reads the end of its input and finishes the file.
    const std::string path = started["ok"];
    // Measured too early, the file could still lack its end, so the length is read once the
    // process is gone.
    ASSERT_TRUE(test::eventually([&] { return !pid_with_argument(path); }, 30s));
    const double seconds = file_seconds(path);
    std::printf("[ measure  ] signal %d after %.2f s: file of %.2f s\n", signal, until_signal, seconds);
    // For a signal after 4.20 s the file has to last more than 2.70 s and less than 5.20 s.
    EXPECT_GT(seconds, until_signal - 1.5);
    EXPECT_LT(seconds, until_signal + 1.0);
  }
}

TEST_F(RecordingEnds, AMicrophoneAddedFromThePageStoresTheDefaultInput) {
  test::PulseServer pulse;
  if (!pulse.ok()) GTEST_SKIP() << "pulseaudio did not start: " << pulse.log();
  test::TempDir dir;
  RecordingStudio studio(dir.path(), true);
  const std::string scene = studio.call("get_scenes")["ok"][0]["id"];
  // The request names no device, so the one found in the scene below was chosen by the studio.
  JsonValue added = studio.call("add_source", {{"sceneId", scene}, {"kind", "audio_input"}, {"name", "Mic"}});
  ASSERT_TRUE(added.contains("ok")) << added.dump() << studio.log();
  JsonValue scenes = studio.call("get_scenes")["ok"];
  bool found = false;
  for (const JsonValue& source : scenes[0]["sources"]) {
    if (source["id"] != added["ok"]) continue;
    found = true;
    EXPECT_EQ(source["audio"]["device_id"], "orvex_test.monitor") << source.dump();
  }
  // Without this a list that lacks the new id would skip the device check and pass.
  EXPECT_TRUE(found) << scenes.dump();
  EXPECT_EQ(studio.child().finish(), 0);
}

}  // namespace
}  // namespace orvex
