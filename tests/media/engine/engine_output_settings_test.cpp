// The engine's part of a settings save: the output size and rate reach the
// pipeline (0 becoming 1), and a running pipeline restarts with a new canvas only.
#include <gtest/gtest.h>

#include "media/engine/media_engine.hpp"
#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

// Drives a MediaEngine directly and reads the outcome back through pipeline_info(): the canvas and
// fps show what was taken, and child_pid shows whether the ffmpeg process was replaced. The idle
// and logging tests start no stream, while the live one skips without ffmpeg and an RTMP server.
TEST(EngineOutputSettings, AnIdlePipelineTakesTheSizeWithoutStarting) {
  MediaEngine engine(make_app_state_handle(AppState::default_state()));
  engine.apply_output_settings({0, 0, 0, 6000, 160, "libx264"});
  PipelineInfo info = engine.pipeline_info();
  EXPECT_EQ(info.canvas_width, 1u);
  EXPECT_EQ(info.canvas_height, 1u);
  EXPECT_EQ(info.fps, 1u);
  EXPECT_FALSE(info.running());
  // A rate of 1 is kept as given, so it reads back the same as the 0 saved before it.
  engine.apply_output_settings({1280, 720, 1, 6000, 160, "libx264"});
  EXPECT_EQ(engine.pipeline_info().fps, 1u);
}

TEST(EngineOutputSettings, ALivePipelineRestartsOnlyForANewCanvas) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  AppState state = AppState::default_state();
  state.settings.output = {320, 180, 30, 500, 64, "libx264"};
  MediaEngine engine(make_app_state_handle(state));
  // Streaming gives the pipeline a child process, whose pid is the baseline for both saves below.
  ASSERT_TRUE(engine.start_stream(*PublishTarget::check({"local", server.live_url(), "k", std::nullopt})));
  auto first = engine.pipeline_info().child_pid;
  ASSERT_TRUE(first);
  // Only the width and height differ from the starting settings, so the new pid comes from the
  // canvas change alone.
  engine.apply_output_settings({640, 360, 30, 500, 64, "libx264"});
  PipelineInfo resized = engine.pipeline_info();
  EXPECT_EQ(resized.canvas_width, 640u);
  EXPECT_EQ(resized.canvas_height, 360u);
  ASSERT_TRUE(resized.child_pid);
  EXPECT_NE(*resized.child_pid, *first);
  // The same canvas again (a save of other settings, a theme): nothing restarts.
  engine.apply_output_settings({640, 360, 30, 500, 64, "libx264"});
  ASSERT_TRUE(engine.pipeline_info().child_pid);
  EXPECT_EQ(*engine.pipeline_info().child_pid, *resized.child_pid);
  engine.stop_stream();
}

TEST(EngineOutputSettings, ThePerformanceModeIsLoggedEachTime) {
  test::LogCapture logs;
  MediaEngine engine(make_app_state_handle(AppState::default_state()));
  engine.set_performance_mode(true);
  // Repeats the value already set: logging only changes would give one "true" line, not the two
  // expected.
  engine.set_performance_mode(true);
  engine.set_performance_mode(false);
  EXPECT_EQ(logs.matching("Performance mode: true").size(), 2u);
  EXPECT_EQ(logs.matching("Performance mode: false").size(), 1u);
}

}  // namespace
}  // namespace orvex
