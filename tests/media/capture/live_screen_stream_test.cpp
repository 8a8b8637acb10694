// The real screen, captured on a private X server, streamed through the live
// pipeline to a loopback RTMP server; a frame read back shows the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/capture/x11_direct_capture.hpp"
#include "media/pipeline/scene_pipeline.hpp"
#include "platform/sys/child_process.hpp"
#include "media/publish/stream_status.hpp"
#include "support/eventually.hpp"
#include "support/rtmp_server.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {

constexpr int kW = 640, kH = 360;

bool near(const std::uint8_t* p, int r, int g, int b) {
  auto close = [](int a, int e) { return a > e - 40 && a < e + 40; };
  return close(p[0], r) && close(p[1], g) && close(p[2], b);
}

// The whole screen as a source over the whole canvas.
SceneSource screen_source(std::string id) {
  SceneSource screen;
  screen.id = std::move(id);
  screen.name = "Screen";
  screen.kind = SourceKind::screen;
  screen.transform = {0, 0, 1, 1, 0, 1};
  screen.config = JsonValue::object();
  return screen;
}

}  // namespace

TEST(LiveScreenStream, TheCapturedScreenReachesTheRtmpServerWithItsColours) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::Xvfb xvfb(kW, kH);
  ASSERT_TRUE(xvfb.ok());
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::move_pointer(kW - 1, kH - 1);
  // Red on the left half, blue on the right, the rest of the root black.
  test::TestWindow red({.x = 0, .y = 0, .width = kW / 2, .height = kH, .rgb = 0xff0000, .title = "left"});
  test::TestWindow blue({.x = kW / 2, .y = 0, .width = kW / 2, .height = kH, .rgb = 0x0000ff, .title = "right"});

  const SceneSource screen = screen_source("00000000-0000-4000-8000-00000000000a");
  auto capture = start_direct_capture(screen);
  ASSERT_TRUE(capture) << capture.message();
  auto frames = capture->take_frame_receiver();
  ASSERT_TRUE(frames);

  OutputSettings output{kW, kH, 30, 2000, 128, "libx264"};
  ScenePipeline pipeline(output, "libx264");
  pipeline.attach_frame_receiver(screen.id, std::move(*frames));
  ASSERT_TRUE(pipeline.set_sources({screen}));
  const std::string key = "screen_test_key";
  auto started = pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), key, std::nullopt}), output, std::nullopt);
  ASSERT_TRUE(started) << started.message();

  auto on_air = pipeline.wait_until_on_air(40s);
  ASSERT_TRUE(on_air) << on_air.message();

  // One picture read back from the server (it sends video from the next key
  // frame). The stream may open on the empty canvas, composed before the
  // capture's first picture came: such a picture is read again.
  test::TempDir dir;
  std::string picture = (dir.path() / "frame.rgb").string();
  std::string rgb;
  auto at = [&](int x, int y) { return reinterpret_cast<const std::uint8_t*>(rgb.data()) + (y * kW + x) * 3; };
  auto empty_canvas = [&] { return near(at(kW / 4, kH / 2), 0, 0, 0) && near(at(3 * kW / 4, kH / 2), 0, 0, 0); };
  int rc = -1;
  std::string out;
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::this_thread::sleep_for(1s);
    rc = test::run({"timeout", "40", "ffmpeg", "-hide_banner", "-loglevel", "error", "-analyzeduration", "15000000",
                    "-i", server.live_url() + "/" + key, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                    "-y", picture},
                   &out);
    if (rc != 0) continue;
    rgb = test::read_file(picture);
    if (rgb.size() != static_cast<std::size_t>(kW) * kH * 3 || !empty_canvas()) break;
  }
  pipeline.stop_ffmpeg_child();
  capture->stop();
  ASSERT_EQ(rc, 0) << out << server.error_log();

  ASSERT_EQ(rgb.size(), static_cast<std::size_t>(kW) * kH * 3);
  EXPECT_TRUE(near(at(kW / 4, kH / 2), 255, 0, 0)) << int(at(kW / 4, kH / 2)[0]) << "," << int(at(kW / 4, kH / 2)[2]);
  EXPECT_TRUE(near(at(3 * kW / 4, kH / 2), 0, 0, 255))
      << int(at(3 * kW / 4, kH / 2)[0]) << "," << int(at(3 * kW / 4, kH / 2)[2]);
}

// A still screen, captured at its own rate, into a 60 frames a second
// programme: the stream keeps real time and is 4:2:0 High profile.
TEST(LiveScreenStream, AStillScreenAtSixtyFramesASecondKeepsRealTime) {
  ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);
  test::Xvfb xvfb(kW, kH);
  ASSERT_TRUE(xvfb.ok());
  test::RtmpServer server;
  ORVEX_SKIP_WITHOUT_RTMP_SERVER(server);
  test::TestWindow red({.x = 0, .y = 0, .width = kW, .height = kH, .rgb = 0xff0000, .title = "still"});

  const SceneSource screen = screen_source("00000000-0000-4000-8000-00000000000b");
  auto capture = start_direct_capture(screen);
  ASSERT_TRUE(capture) << capture.message();
  auto frames = capture->take_frame_receiver();
  ASSERT_TRUE(frames);

  OutputSettings output{kW, kH, 60, 2000, 128, "libx264"};
  ScenePipeline pipeline(output, "libx264");
  auto stats = std::make_shared<StreamStats>();
  pipeline.set_stream_stats(stats);
  pipeline.attach_frame_receiver(screen.id, std::move(*frames));
  ASSERT_TRUE(pipeline.set_sources({screen}));
  const std::string key = "still_screen_key";
  auto started = pipeline.start_stream(*PublishTarget::check({"local", server.live_url(), key, std::nullopt}), output, std::nullopt);
  ASSERT_TRUE(started) << started.message();

  ASSERT_TRUE(test::eventually([&] { return stats->frames_sent.load() > 0; }, 15s));
  // What waited while the publish connected goes out in a burst first; the
  // rate is counted from after it.
  std::this_thread::sleep_for(2s);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t sent0 = stats->frames_sent.load();
  std::string probe;
  const int probed = test::probe_live_stream(server.live_url() + "/" + key, "stream=codec_name,pix_fmt,profile", &probe);
  std::this_thread::sleep_until(t0 + 20s);
  // The progress report comes about every half second.
  std::this_thread::sleep_for(700ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t sent = stats->frames_sent.load() - sent0;
  const bool still_running = !pipeline.live_run_ended();
  pipeline.stop_ffmpeg_child();
  capture->stop();

  EXPECT_TRUE(still_running);
  EXPECT_GE(static_cast<double>(sent), 0.99 * 20 * 60) << sent << " frames in " << seconds << " s";
  // Half a second of frames may be between written and acknowledged at either end.
  EXPECT_LE(static_cast<double>(sent), 1.01 * seconds * 60 + 30) << sent << " frames in " << seconds << " s";
  ASSERT_EQ(probed, 0) << probe << server.error_log();
  EXPECT_NE(probe.find("\"pix_fmt\": \"yuv420p\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("\"profile\": \"High\""), std::string::npos) << probe;
}
