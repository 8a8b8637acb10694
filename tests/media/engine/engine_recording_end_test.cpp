// How a recording ends: by itself (its ffmpeg killed, a full disk), refused
// at the start (a read-only folder), and as long as the REC at 30 and 60
// frames a second, also while other processes keep the cores busy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_fixtures.hpp"
#include "media/engine/media_engine.hpp"
#include "media/recording/recording_channel.hpp"
#include "media/recording/recording_encoder.hpp"
#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/recording_probe.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

AppState recording_state(const std::filesystem::path& folder, std::uint8_t fps, const std::string& format = "mkv",
                         std::uint32_t width = 320, std::uint32_t height = 180) {
  AppState state = test::state_with({test::source_of("screen-1", SourceKind::screen)},
                                    {width, height, fps, 1000, 128, "libx264"});
  state.settings.recording = {folder.string(), format, 23};
  return state;
}

EngineOptions fake_captures() {
  EngineOptions o;
  o.capture_backend = std::make_shared<test::FakeCaptureServices>();
  return o;
}

using test::file_seconds;
using test::pid_with_argument;

// A folder of its own filesystem (a small tmpfs), unmounted at the end.
class TmpfsFolder {
 public:
  TmpfsFolder(const std::filesystem::path& at, const std::string& options) : path_(at) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void read_only() { mounted_ = mounted_ && ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

class EngineRecordingEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  }
  // The engine's hook: the reasons it heard of.
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> reasons;
    std::size_t count() {
      std::lock_guard lock(mutex);
      return reasons.size();
    }
  };
};

TEST_F(EngineRecordingEnd, AKilledFfmpegAndAFullDiskEndTheRecordingByItself) {
  test::TempDir dir;
  TmpfsFolder small(dir.path() / "small", "size=1m");
  struct Case {
    std::string what;
    std::filesystem::path folder;
  };
  std::vector<Case> cases = {{"killed", dir.path() / "plain"}};
  if (small.mounted()) cases.push_back({"full", dir.path() / "small"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture logs;
    auto heard = std::make_shared<Heard>();
    MediaEngine engine(make_app_state_handle(recording_state(c.folder, 30)), fake_captures());
    engine.set_recording_end_hook([heard](const std::string& reason) {
      std::lock_guard lock(heard->mutex);
      heard->reasons.push_back(reason);
    });
    ASSERT_TRUE(engine.switch_scene("scene-a"));
    auto path = engine.start_recording();
    ASSERT_TRUE(path) << path.message();
    if (c.what == "killed") {
      auto pid = pid_with_argument(*path);
      ASSERT_TRUE(pid);
      ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    } else {
      // All but a few kilobytes of the filesystem taken: the file soon cannot grow.
      std::ofstream filler(c.folder / "filler", std::ios::binary);
      std::vector<char> block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    ASSERT_TRUE(test::eventually([&] { return heard->count() == 1; }, 60s)) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(engine.recording_status().active);
    EXPECT_FALSE(logs.matching("Recording stopped: ").empty());
    // The engine is settled as a stop would; a new REC is taken.
    EXPECT_TRUE(engine.settle_ended_recording());
    EXPECT_EQ(engine.recording_status(), RecordingStatus{});
    EXPECT_FALSE(engine.pipeline_info().running());
    if (c.what == "killed") {
      auto again = engine.start_recording();
      EXPECT_TRUE(again) << again.message();
      engine.stop_recording();
      ASSERT_EQ(engine.recording_task()->wait_for(30s), std::future_status::ready);
    }
    std::lock_guard lock(heard->mutex);
    std::printf("[ measure  ] %s: %s\n", c.what.c_str(), heard->reasons.front().c_str());
  }
}

TEST_F(EngineRecordingEnd, AFolderThatCannotBeWrittenIsTheStartsErrorAndLeavesNoFile) {
  test::TempDir dir;
  TmpfsFolder folder(dir.path() / "ro", "size=1m");
  folder.read_only();
  if (!folder.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  MediaEngine engine(make_app_state_handle(recording_state(dir.path() / "ro", 30)), fake_captures());
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  auto path = engine.start_recording();
  ASSERT_FALSE(path);
  EXPECT_NE(path.message().find("Read-only file system (os error 30)"), std::string::npos) << path.message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "ro"));
  EXPECT_FALSE(engine.recording_status().active);
  EXPECT_FALSE(engine.pipeline_info().running());
}

// The file lasts from the press to the stop, at 30 and 60 frames a second
// and in both containers, with the machine's cores busy or not.
TEST_F(EngineRecordingEnd, TheFileLastsAsLongAsTheRecording) {
  test::TempDir dir;
  struct Case {
    std::uint8_t fps;
    std::string format;
    bool busy;
  };
  const Case cases[] = {{30, "mkv", false}, {60, "mp4", false}, {30, "mp4", true}, {60, "mkv", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} fps {} busy={}", c.fps, c.format, c.busy));
    // Busy loops on all but one core, beside whatever else the machine runs.
    std::vector<int> loops;
    if (c.busy) {
      const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i + 1 < cores; ++i) loops.push_back(test::spawn({"sh", "-c", "while :; do :; done"}));
    }
    MediaEngine engine(make_app_state_handle(recording_state(dir.path() / c.format, c.fps, c.format, 640, 360)),
                       fake_captures());
    ASSERT_TRUE(engine.switch_scene("scene-a"));
    const auto press = std::chrono::steady_clock::now();
    auto path = engine.start_recording();
    const double answer = std::chrono::duration<double>(std::chrono::steady_clock::now() - press).count();
    ASSERT_TRUE(path) << path.message();
    // Ten seconds of REC, or more when the start itself took longer.
    std::this_thread::sleep_until(std::max(press + 10s, std::chrono::steady_clock::now() + 2s));
    const double rec = std::chrono::duration<double>(std::chrono::steady_clock::now() - press).count();
    engine.stop_recording();
    ASSERT_EQ(engine.recording_task()->wait_for(120s), std::future_status::ready);
    for (int pid : loops) test::terminate(pid, 2000);
    const double seconds = file_seconds(*path);
    std::printf("[ measure  ] %u fps %s busy=%d: REC %.2f s, file %.2f s, answered after %.2f s\n", c.fps,
                c.format.c_str(), c.busy, rec, seconds, answer);
    EXPECT_NEAR(seconds, rec, 0.3);
  }
}

// The video packets' times in the file, in order.
std::vector<double> video_times(const std::string& path) {
  std::string out;
  if (test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                 path},
                &out) != 0)
    return {};
  std::vector<double> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  return times;
}

// A recording's ffmpeg that takes pictures far slower than the programme
// makes them (a costly filter here, a busy machine in use) loses pictures,
// not time: the file spans the REC with pictures from across it, and what
// was owed is not written after the stop.
TEST_F(EngineRecordingEnd, ASlowRecordingFfmpegLosesPicturesNotTime) {
  test::TempDir dir;
  const std::filesystem::path slow = dir.path() / "slow-ffmpeg";
  test::write_file(slow, "#!/bin/bash\n"
                         "case \" $* \" in *\" pipe:0 \"*) ;; *) exec ffmpeg \"$@\" ;; esac\n"
                         "args=(\"$@\"); out=${args[-1]}; unset 'args[-1]'\n"
                         "exec ffmpeg \"${args[@]}\" -vf nlmeans \"$out\"\n");
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  EngineOptions options = fake_captures();
  options.locate_ffmpeg = [slow] { return slow.string(); };
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(recording_state(dir.path() / "out", 30)), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  const auto press = std::chrono::steady_clock::now();
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  std::this_thread::sleep_until(std::max(press + 8s, std::chrono::steady_clock::now() + 3s));
  const RecordingStatus before = engine.recording_status();
  const double rec = std::chrono::duration<double>(std::chrono::steady_clock::now() - press).count();
  engine.stop_recording();
  ASSERT_EQ(engine.recording_task()->wait_for(120s), std::future_status::ready);
  // It fell behind: the programme's pictures found no room.
  EXPECT_GT(before.frames_dropped, 0u);
  // After the stop only the pictures then waiting and the closing one went in.
  const auto done = logs.matching("Recording done — ");
  ASSERT_EQ(done.size(), 1u);
  const unsigned long written = std::stoul(done[0].substr(done[0].find("— ") + std::strlen("— ")));
  EXPECT_LE(written, before.frames_written + 4 + 2) << done[0];  // a full channel of 4, then the closing one
  EXPECT_NEAR(file_seconds(*path), rec, 0.3);
  // Every picture that went in is in the file, spread over the whole REC.
  const std::vector<double> times = video_times(*path);
  EXPECT_EQ(times.size(), written);
  ASSERT_GE(times.size(), 8u);
  EXPECT_LT(times.front(), 0.1);
  EXPECT_GT(times.back(), rec - 0.2);
  // Between the second picture and the closing one: the first stands for the
  // start-up too, until ffmpeg reads its first pictures.
  double widest = 0;
  for (std::size_t i = 5; i + 1 < times.size(); ++i)  // past the first picture's 4 lead places
    widest = std::max(widest, times[i] - times[i - 1]);
  std::printf("[ measure  ] slow ffmpeg: REC %.2f s, %zu pictures in the file, %llu dropped, widest gap %.2f s\n", rec,
              times.size(), static_cast<unsigned long long>(before.frames_dropped), widest);
  EXPECT_LT(widest, 3.0);
}

}  // namespace
}  // namespace orvex
