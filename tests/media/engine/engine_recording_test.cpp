// Recording the programme through the engine: a synthetic capture source
// composed by the pipeline, sent to the recording's ffmpeg, read back by ffprobe.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <regex>

#include "support/log_capture.hpp"
#include "support/recording_probe.hpp"
#include "engine_fixtures.hpp"
#include "media/engine/media_engine.hpp"
#include "media/recording/recording_encoder.hpp"
#include "platform/sys/child_process.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

struct Probe {
  std::set<std::string> codecs;
  long video_frames = -1;
};

Probe probe_file(const std::string& path) {
  std::string out;
  Probe p;
  if (test::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_type,codec_name,nb_read_frames",
                 "-of", "json", path},
                &out) != 0)
    return p;
  auto json = nlohmann::json::parse(out.substr(std::min(out.size(), out.find('{'))), nullptr, false);
  if (!json.is_object()) return p;
  for (const auto& s : json["streams"]) {
    p.codecs.insert(s.value("codec_name", ""));
    if (s.value("codec_type", "") == "video") p.video_frames = std::stol(s.value("nb_read_frames", "-1"));
  }
  return p;
}

// The default state with a small canvas, recording into `dir`.
AppState small_recording_state(const std::filesystem::path& dir, const std::string& format) {
  AppState state = AppState::default_state();
  state.settings.output = {160, 90, 30, 1000, 128, "libx264"};
  state.settings.recording = {dir.string(), format, 23};
  return state;
}

EngineOptions fake_capture_options() {
  EngineOptions options;
  options.capture_backend = std::make_shared<test::FakeCaptureServices>();
  return options;
}

class EngineRecordingTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  }
};

TEST_P(EngineRecordingTest, ASyntheticCaptureRecordsWhatWentInForAsLongAsTheRecording) {
  const std::string format = GetParam();
  test::TempDir dir;
  AppState state = test::state_with({test::source_of("screen-1", SourceKind::screen)},
                                    {320, 180, 30, 1000, 128, "libx264"});
  state.settings.recording = {dir.path().string(), format, 23};

  EngineOptions options;
  auto backend = std::make_shared<test::FakeCaptureServices>();
  options.capture_backend = backend;
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(state), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  EXPECT_FALSE(engine.pipeline_info().running());

  // The start waits for the recording's ffmpeg to write, so pictures flow from the call on.
  const auto started = std::chrono::steady_clock::now();
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(*path).filename().string(),
                               std::regex("ORVEX_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\." + format)))
      << *path;
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir.path());
  // The recording alone makes the pipeline run.
  EXPECT_TRUE(engine.pipeline_info().running());
  EXPECT_TRUE(engine.pipeline_info().demand.has(PipelinePurpose::recording));
  EXPECT_EQ(engine.start_recording().message(), "Recording already in progress");

  std::this_thread::sleep_for(3s);
  RecordingStatus during = engine.recording_status();
  EXPECT_TRUE(during.active);
  EXPECT_EQ(during.path, *path);
  EXPECT_GT(during.frames_written, 0u);
  engine.stop_recording();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(engine.recording_status(), RecordingStatus{});
  EXPECT_FALSE(engine.pipeline_info().running());

  ASSERT_TRUE(engine.recording_task());
  ASSERT_EQ(engine.recording_task()->wait_for(30s), std::future_status::ready) << "the file was never finished";
  EXPECT_FALSE(logs.matching("RecordingEncoder: ffmpeg exited cleanly").empty());
  Probe probe = probe_file(*path);
  EXPECT_EQ(probe.codecs, (std::set<std::string>{"h264", "aac"}));
  // Every picture that went in by the read-out, at most the pipeline's rate
  // from the press on (the start's wait included), and the whole time.
  EXPECT_GE(probe.video_frames, static_cast<long>(during.frames_written));
  EXPECT_LE(probe.video_frames, static_cast<long>(seconds * 30 * 1.15) + 4)  // + the first picture's 4 lead places
      << seconds << " s";
  EXPECT_LE(test::file_seconds(*path), seconds + 0.3);
  EXPECT_GE(test::file_seconds(*path), 3.0);
}

// A 30 frames a second source into a 60 frames a second programme: the file
// lasts as long as the recording, in 4:2:0 that players take, and holds every
// picture that went to the recording's ffmpeg (however many the machine made).
TEST_P(EngineRecordingTest, AtSixtyFramesASecondTheFileLastsAsLongAsTheRecording) {
  const std::string format = GetParam();
  test::TempDir dir;
  AppState state = test::state_with({test::source_of("screen-1", SourceKind::screen)},
                                    {320, 180, 60, 1000, 128, "libx264"});
  state.settings.recording = {dir.path().string(), format, 23};
  EngineOptions options;
  auto backend = std::make_shared<test::FakeCaptureServices>();
  backend->fps = 30;
  options.capture_backend = backend;
  MediaEngine engine(make_app_state_handle(state), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  // The file is placed by the wall clock from the press, so it lasts from
  // here to the stop however long the start itself took.
  const auto press = std::chrono::steady_clock::now();
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  ASSERT_TRUE(test::eventually([&] { return engine.recording_status().frames_written > 0; }, 10s));
  std::this_thread::sleep_for(10s);
  // The stop takes its time inside the call: at least `shortest`, at most `seconds`.
  const auto since_press = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - press).count(); };
  const std::uint64_t written = engine.recording_status().frames_written;
  const double shortest = since_press();
  engine.stop_recording();
  const double seconds = since_press();
  ASSERT_TRUE(engine.recording_task());
  ASSERT_EQ(engine.recording_task()->wait_for(30s), std::future_status::ready);

  std::string out;
  ASSERT_EQ(test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                       "stream=pix_fmt,profile,nb_read_frames", "-of", "json", *path},
                      &out),
            0)
      << out;
  auto json = nlohmann::json::parse(out.substr(std::min(out.size(), out.find('{'))), nullptr, false);
  ASSERT_TRUE(json.is_object()) << out;
  const auto& video = json["streams"][0];
  EXPECT_EQ(video.value("pix_fmt", ""), "yuv420p") << out;
  EXPECT_EQ(video.value("profile", ""), "High") << out;
  const long frames = std::stol(video.value("nb_read_frames", "0"));
  EXPECT_GE(frames, static_cast<long>(written));
  // Beyond those: the pictures of the stop's own moment and the closing one.
  EXPECT_LE(frames, static_cast<long>(written) + 60 + 1);
  const double file = test::file_seconds(*path);
  EXPECT_GE(file, shortest - 0.3);
  EXPECT_LE(file, seconds + 0.3);
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineRecordingTest, ::testing::Values("mkv", "mp4"));

TEST(EngineRecording, APreviewThatEndsLeavesTheRecordingFed) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::TempDir dir;
  AppState state = small_recording_state(dir.path(), "mkv");
  EngineOptions options = fake_capture_options();
  MediaEngine engine(make_app_state_handle(state), options);
  ASSERT_TRUE(engine.start_recording());
  auto rx = engine.start_preview(state.active_scene_id);
  ASSERT_TRUE(rx) << rx.message();
  ASSERT_TRUE(rx->recv_timeout(20s).value);
  engine.stop_preview();
  ASSERT_NO_FATAL_FAILURE(test::expect_recording_fed_alone_then_finished(engine));
}

// One start of the preview composes its scene once, from idle as beside a
// recording (whose run has no preview branch yet): no run of the sources
// composed before is started only to be replaced by the scene's.
TEST(EngineRecording, OneStartOfThePreviewComposesItsSceneOnce) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "beside a recording" : "from idle");
    test::TempDir dir;
    AppState state = small_recording_state(dir.path(), "mkv");
    MediaEngine engine(make_app_state_handle(state), fake_capture_options());
    if (recording) {
      ASSERT_TRUE(engine.start_recording());
      ASSERT_TRUE(test::eventually([&] { return engine.recording_status().frames_written > 0; }, 20s));
    }
    const std::uint64_t before = engine.pipeline_info().rebuilds;
    test::LogCapture logs;
    auto rx = engine.start_preview(state.active_scene_id);
    ASSERT_TRUE(rx) << rx.message();
    ASSERT_TRUE(rx->recv_timeout(20s).value);
    EXPECT_EQ(logs.matching("pipeline started").size(), 1u) << "ffmpeg compositions started";
    EXPECT_EQ(engine.pipeline_info().rebuilds - before, 1u);
    EXPECT_EQ(logs.matching("Switching compositor to scene " + state.active_scene_id).size(), 1u);
    engine.stop_preview();
    if (recording) {
      ASSERT_NO_FATAL_FAILURE(test::expect_recording_fed_alone_then_finished(engine));
    }
  }
}

TEST(EngineRecording, ShutDownEndsThePipelineAtOnceAndLetsTheRecordingFinishItsFile) {
  ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  test::TempDir dir;
  AppState state = small_recording_state(dir.path(), "mp4");
  EngineOptions options = fake_capture_options();
  MediaEngine engine(make_app_state_handle(state), options);
  auto path = engine.start_recording();
  ASSERT_TRUE(path) << path.message();
  auto rx = engine.start_preview(state.active_scene_id);
  ASSERT_TRUE(rx) << rx.message();
  ASSERT_TRUE(test::eventually([&] { return engine.recording_status().frames_written > 15; }, 20s));
  const auto pipeline_pid = engine.pipeline_info().child_pid;
  ASSERT_TRUE(pipeline_pid);

  test::LogCapture logs;
  const auto closing = std::chrono::steady_clock::now();
  engine.shut_down(30s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
  std::printf("[ measure  ] shut-down with a preview and a recording took %.2f s\n", took);
  // Nothing is composed again on the way out, for the preview that stays
  // attached until the end.
  EXPECT_TRUE(logs.matching("pipeline started").empty() && logs.matching("Pipeline rebuilt").empty())
      << "a composition was started at the shut-down";
  EXPECT_FALSE(engine.pipeline_info().running());
  EXPECT_NE(::kill(*pipeline_pid, 0), 0) << "the pipeline's ffmpeg outlived the shut-down";
  ASSERT_TRUE(engine.recording_task());
  EXPECT_EQ(engine.recording_task()->wait_for(0s), std::future_status::ready);
  // An MP4 is readable only once ffmpeg has written its index at the end.
  Probe probe = probe_file(*path);
  EXPECT_EQ(probe.codecs, (std::set<std::string>{"h264", "aac"}));
  EXPECT_GT(probe.video_frames, 10);
}

TEST(EngineRecording, AnFfmpegThatCannotRunIsReportedWithItsPath) {
  EngineOptions options;
  options.capture_backend = std::make_shared<test::FakeCaptureServices>();
  options.locate_ffmpeg = [] { return std::string("/nonexistent/ffmpeg"); };
  options.encoder_available = [](const std::string&, const std::string&) { return true; };
  MediaEngine engine(make_app_state_handle(AppState::default_state()), options);
  auto started = engine.start_recording();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.message(), "Cannot execute ffmpeg at '/nonexistent/ffmpeg'");
  EXPECT_FALSE(engine.recording_status().active);
  EXPECT_FALSE(engine.pipeline_info().running());
}

// Once the file name is taken, a start that fails later gives it back,
// whichever step failed.
TEST(EngineRecording, AStartThatFailsAfterTakingTheNameLeavesNoFile) {
  // The abandoned recording's sound may still write into the pipe of its killed ffmpeg.
  ORVEX_SKIP_WITHOUT_FFMPEG();
  struct Case {
    const char* what;
    const char* pipeline_program;
    bool thread_fails;
    const char* message;
  };
  const Case cases[] = {
      {"the pipeline cannot attach the recording", "orvex-no-such-ffmpeg", false,
       "failed to spawn ffmpeg: No such file or directory (os error 2)"},
      {"the recording's thread cannot start", "", true, "failed to start the recording: no thread for the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    AppState state = small_recording_state(dir.path(), "mkv");
    EngineOptions options = fake_capture_options();
    options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
    options.pipeline_program = c.pipeline_program;
    if (c.thread_fails)
      options.start_recording_thread = [](std::function<void()>) -> Result<std::future<void>> {
        return fail("no thread for the test");
      };
    MediaEngine engine(make_app_state_handle(state), options);
    auto started = engine.start_recording();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.message(), c.message);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(engine.recording_status(), RecordingStatus{});
    EXPECT_FALSE(engine.pipeline_info().running());
    EXPECT_FALSE(engine.pipeline_info().demand.any());
  }
}

}  // namespace
}  // namespace orvex
