// The engine with the system's captures on a private X server: a window
// source wholly under a full-canvas screen shows what its window shows now
// once the screen moves off it, though its capture waited while hidden.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine_fixtures.hpp"
#include "media/engine/capture_services.hpp"
#include "media/engine/media_engine.hpp"
#include "support/preview_picture.hpp"
#include "support/stream_viewer.hpp"
#include "support/support.hpp"
#include "support/x_server_test.hpp"
#include "support/x_test_window.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using EngineOnXServer = test::XServerTest;

const test::Rgb kGreen{0, 200, 0}, kBlue{0, 0, 255};

// A preview picture made at least `settle` from now, decoded.
std::optional<test::Picture> preview_after(PreviewReceiver& rx, std::chrono::milliseconds settle) {
  const auto from = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < from) (void)rx.recv_timeout(50ms);
  while (rx.try_recv().status == RecvStatus::value) {
  }
  auto got = rx.recv_timeout(10s);
  if (got.status != RecvStatus::value) return std::nullopt;
  return test::decode_jpeg(*got.value);
}

std::string colour_at(const test::Picture& picture, double fx, double fy) {
  const test::Rgb c = picture.at(static_cast<int>(picture.width * fx), static_cast<int>(picture.height * fy));
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

TEST_F(EngineOnXServer, AWindowUncoveredByAScreenShowsItsPictureOfNow) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  test::TestWindow under({.x = 0, .y = 0, .width = 160, .height = 120, .rgb = 0xff0000, .title = "under"});
  // The screen shows green all over: the window lies under this one.
  test::TestWindow mask({.x = 0, .y = 0, .width = kScreenW, .height = kScreenH, .rgb = 0x00c800, .title = "mask"});
  SceneSource window = test::source_of("window", SourceKind::window, {{"targetId", "window:" + std::to_string(under.id())}});
  window.transform = {0, 0, 0.5f, 1, 0, 1};
  SceneSource screen = test::source_of("screen", SourceKind::screen);
  OutputSettings output;
  output.width = 640;
  output.height = 360;
  output.fps = 30;
  EngineOptions options;
  options.capture_backend = make_system_capture_services();
  options.encoder_available = [](const std::string&, const std::string& codec) { return codec == "libx264"; };
  MediaEngine engine(make_app_state_handle(test::state_with({window, screen}, output)), options);
  ASSERT_TRUE(engine.switch_scene("scene-a"));
  auto rx = engine.start_preview("scene-a");
  ASSERT_TRUE(rx) << rx.message();
  auto covered = preview_after(*rx, 1s);
  ASSERT_TRUE(covered);
  EXPECT_TRUE(test::shows(*covered, 0.2, 0.5, kGreen)) << colour_at(*covered, 0.2, 0.5);

  // Painted anew while hidden: what shows once uncovered is the new colour.
  under.fill(0x0000ff);
  ASSERT_TRUE(engine.apply_source_transform("scene-a", "screen", {0.5f, 0, 0.5f, 1, 0, 1}));
  std::optional<test::Picture> uncovered;
  // The first pictures of the new run may come before the capture's first.
  for (int i = 0; i < 20 && !(uncovered && test::shows(*uncovered, 0.2, 0.5, kBlue)); ++i)
    uncovered = preview_after(*rx, 200ms);
  ASSERT_TRUE(uncovered);
  EXPECT_TRUE(test::shows(*uncovered, 0.2, 0.5, kBlue)) << colour_at(*uncovered, 0.2, 0.5);
  EXPECT_TRUE(test::shows(*uncovered, 0.8, 0.5, kGreen)) << colour_at(*uncovered, 0.8, 0.5);
  engine.stop_preview();
}

}  // namespace
}  // namespace orvex
