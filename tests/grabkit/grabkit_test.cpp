#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "grabkit/capturer.hpp"
#include "grabkit/capturer/engine.hpp"
#include "grabkit/capturer/engine/x11.hpp"
#include "grabkit/targets.hpp"
#include "grabkit/utils/x11.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/x_server_test.hpp"

using namespace orvex;
using namespace orvex::grabkit;
using namespace std::chrono_literals;

namespace {

using Grabkit = test::XServerTest;

std::optional<CaptureTarget> find_window(std::uint64_t handle) {
  auto targets = get_all_targets();
  if (!targets) return std::nullopt;
  for (auto& t : *targets)
    if (t.kind == TargetKind::Window && t.native_handle == handle) return t;
  return std::nullopt;
}

// The next video frame, waiting up to 5 s.
std::optional<VideoFrame> next_video(ScreenCapturer& capturer) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto f = capturer.get_next_frame(100ms);
    if (f && std::holds_alternative<VideoFrame>(*f)) return std::get<VideoFrame>(std::move(*f));
  }
  return std::nullopt;
}

std::vector<std::uint8_t> pixel(const VideoFrame& f, int x, int y) {
  const std::uint8_t* p = f.data.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
  return {p[0], p[1], p[2]};
}

}  // namespace

TEST_F(Grabkit, ListsDisplaysFirstAndKeepsAWindowWithAnInvalidTitle) {
  test::TestWindow bad({.title = "bad\xff title \xe2\x82"});
  test::TestWindow good({.title = "good \xe2\x82\xac"});
  auto supported = is_supported();
  ASSERT_TRUE(supported.ok() && *supported);
  auto targets = get_all_targets();
  ASSERT_TRUE(targets.ok()) << targets.message();
  ASSERT_GE(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].kind, TargetKind::Display);
  EXPECT_EQ((*targets)[0].title, "screen");
  EXPECT_EQ((*targets)[0].id, static_cast<std::uint32_t>((*targets)[0].native_handle));
  EXPECT_TRUE(std::is_partitioned(targets->begin(), targets->end(),
                                  [](auto& t) { return t.kind == TargetKind::Display; }));
  auto bad_target = find_window(bad.id());
  ASSERT_TRUE(bad_target);
  EXPECT_EQ(bad_target->title, "bad\xef\xbf\xbd title \xef\xbf\xbd");
  EXPECT_EQ(bad_target->id, static_cast<std::uint32_t>(bad.id()));
  auto good_target = find_window(good.id());
  ASSERT_TRUE(good_target);
  EXPECT_EQ(good_target->title, "good \xe2\x82\xac");
  auto main = get_main_display();
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(*main, (*targets)[0]);
}

TEST_F(Grabkit, CropAreasAreMadeEvenOrTakeTheTargetsWholeSize) {
  struct Case {
    CaptureArea asked;
    CaptureArea expected;
  };
  for (const Case& c : {Case{{3, 0, 101, 100}, {4, 0, 102, 100}}, Case{{3.7, 2.2, -3, 5}, {4, 2, -4, 6}}}) {
    ScreenCaptureOptions options;
    options.crop_area = c.asked;
    auto area = get_crop_area(options);
    ASSERT_TRUE(area.ok());
    EXPECT_EQ(*area, c.expected);
  }
  auto whole = get_crop_area(ScreenCaptureOptions{});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, (CaptureArea{0, 0, kScreenW, kScreenH}));
  test::TestWindow w({.x = 20, .y = 20, .width = 90, .height = 70, .title = "measured"});
  ScreenCaptureOptions options;
  options.target = find_window(w.id());
  ASSERT_TRUE(options.target);
  auto area = get_crop_area(options);
  ASSERT_TRUE(area.ok());
  EXPECT_EQ(*area, (CaptureArea{0, 0, 90, 70}));
}

TEST_F(Grabkit, RowCopyGivesTheSameBytesWhateverThePitch) {
  const std::size_t rows = 3, row_length = 8, pitch = 12;
  std::vector<std::uint8_t> padded(rows * pitch), packed(rows * row_length), out(rows * row_length);
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(&padded[r * pitch], &packed[r * row_length], row_length);
  x11::copy_rows_packed(rows, padded.data(), pitch, out.data(), row_length);
  EXPECT_EQ(out, packed);
}

TEST_F(Grabkit, CapturesThePrimaryDisplayAsOpaqueBgrx) {
  test::TestWindow red({.x = 0, .y = 0, .width = 100, .height = 80, .rgb = 0xff0000, .title = "red"});
  test::TestWindow blue({.x = 300, .y = 200, .width = 100, .height = 80, .rgb = 0x0000ff, .title = "blue"});
  auto capturer = ScreenCapturer::build(ScreenCaptureOptions{});
  ASSERT_TRUE(capturer.ok()) << capturer.message();
  ASSERT_TRUE(capturer->start_capture().ok());
  auto frame = next_video(*capturer);
  capturer->stop_capture();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::BGRx);
  EXPECT_EQ(frame->width, kScreenW);
  EXPECT_EQ(frame->height, kScreenH);
  EXPECT_EQ(frame->data.size(), static_cast<std::size_t>(kScreenW) * kScreenH * 4);
  EXPECT_EQ(pixel(*frame, 50, 40), (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(pixel(*frame, 350, 240), (std::vector<std::uint8_t>{255, 0, 0}));
}

TEST_F(Grabkit, ACropBeyondTheWindowIsZeroFilledToTheCropSize) {
  test::TestWindow w({.x = 40, .y = 40, .width = 60, .height = 40, .rgb = 0xff0000, .right_half_rgb = 0x0000ff,
                      .split = true, .title = "cropped"});
  ScreenCaptureOptions options;
  options.target = find_window(w.id());
  ASSERT_TRUE(options.target);
  options.crop_area = CaptureArea{20, 10, 61, 40};  // becomes x 20, y 10, 62 x 40
  auto capturer = ScreenCapturer::build(options);
  ASSERT_TRUE(capturer.ok()) << capturer.message();
  ASSERT_TRUE(capturer->start_capture().ok());
  auto frame = next_video(*capturer);
  capturer->stop_capture();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 62);
  EXPECT_EQ(frame->height, 40);
  ASSERT_EQ(frame->data.size(), 62u * 40u * 4u);
  EXPECT_EQ(pixel(*frame, 5, 5), (std::vector<std::uint8_t>{0, 0, 255}));      // window x 25: red
  EXPECT_EQ(pixel(*frame, 20, 5), (std::vector<std::uint8_t>{255, 0, 0}));     // window x 40: blue
  EXPECT_EQ(pixel(*frame, 45, 5), (std::vector<std::uint8_t>{0, 0, 0}));       // beyond the window's width
  EXPECT_EQ(pixel(*frame, 5, 35), (std::vector<std::uint8_t>{0, 0, 0}));       // beyond its height
}

TEST_F(Grabkit, AClosedWindowEndsTheCaptureThreadOnceWithClosed) {
  auto w = std::make_unique<test::TestWindow>(test::TestWindowSpec{.title = "closing"});
  ScreenCaptureOptions options;
  options.target = find_window(w->id());
  ASSERT_TRUE(options.target);
  auto capturer = ScreenCapturer::build(options);
  ASSERT_TRUE(capturer.ok());
  ASSERT_TRUE(capturer->start_capture().ok());
  ASSERT_TRUE(next_video(*capturer));
  testing::internal::CaptureStdout();
  w.reset();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!capturer->capture_ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capturer->capture_ended());
  EXPECT_EQ(out, "Closed\n");
  while (capturer->get_next_frame(0ms)) {
  }
  EXPECT_FALSE(capturer->get_next_frame(200ms));
  capturer->stop_capture();
}

TEST_F(Grabkit, AResizedWindowKeepsTheSizeMeasuredAtBuild) {
  test::TestWindow w({.x = 10, .y = 10, .width = 80, .height = 60, .title = "resized"});
  ScreenCaptureOptions options;
  options.target = find_window(w.id());
  ASSERT_TRUE(options.target);
  auto capturer = ScreenCapturer::build(options);
  ASSERT_TRUE(capturer.ok());
  ASSERT_TRUE(capturer->start_capture().ok());
  ASSERT_TRUE(next_video(*capturer));
  w.resize(120, 30);
  std::this_thread::sleep_for(300ms);
  while (capturer->get_next_frame(0ms)) {
  }
  auto later = next_video(*capturer);
  capturer->stop_capture();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->width, 80);
  EXPECT_EQ(later->height, 60);
  EXPECT_EQ(later->data.size(), 80u * 60u * 4u);
  EXPECT_EQ(pixel(*later, 10, 50), (std::vector<std::uint8_t>{0, 0, 0}));  // below the new height
}

namespace {

// The one frame the handler queues for `picture`, asked as `output`, cut to
// `crop`, copied into a stale pooled buffer of another size.
VideoFrame handled(const platform::x11::Picture& picture, CaptureArea crop, FrameType output) {
  auto [tx, rx] = make_frame_queue();
  auto pool = std::make_shared<FrameBufferPool>(1);
  pool->give(std::vector<std::uint8_t>(40, 0xee));
  x11::WinCaptureHandler handler({crop, tx, pool, output}, std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<x11::QuitSignal>());
  handler.on_frame_arrived(picture);
  auto got = rx.try_recv();
  if (!got.value) return {};
  return std::get<VideoFrame>(std::move(*got.value));
}

}  // namespace

// Asked for RGBA or packed BGR, the handler converts as it copies, whatever
// the pitch, the crop or the buffer it is handed (a stale one of another size
// included).
TEST(GrabkitHandler, FramesAreConvertedAsTheyAreCopied) {
  // Two rows of two B, G, R, X pixels, each row padded to 12 bytes.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 4, 5, 6, 0, 99, 99, 99, 99,
                                           7, 8, 9, 0, 10, 11, 12, 0, 99, 99, 99, 99};
  const platform::x11::Picture opaque{bytes.data(), 2, 2, 12, platform::x11::PixelLayout::bgrx};
  const platform::x11::Picture with_alpha{bytes.data(), 2, 2, 12, platform::x11::PixelLayout::bgra};
  struct Case {
    const platform::x11::Picture* picture;
    FrameType output;
    CaptureArea crop;
    FrameType type;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {&opaque, FrameType::RGBA, {0, 0, 2, 2}, FrameType::RGBA, {3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}},
      // Half of it off the picture: black there, opaque like the rest.
      {&opaque, FrameType::RGBA, {1, 1, 2, 1}, FrameType::RGBA, {12, 11, 10, 255, 0, 0, 0, 255}},
      {&opaque, FrameType::BGR, {0, 0, 2, 2}, FrameType::BGR, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {&opaque, FrameType::BGR, {1, 1, 2, 1}, FrameType::BGR, {10, 11, 12, 0, 0, 0}},
      {&opaque, FrameType::BGR, {-2, 0, 4, 2}, FrameType::BGR,
       {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 7, 8, 9, 10, 11, 12}},
      // A picture with alpha has no packed form: RGBA with its alpha kept.
      {&with_alpha, FrameType::BGR, {0, 0, 2, 1}, FrameType::RGBA, {3, 2, 1, 0, 6, 5, 4, 0}},
      {&with_alpha, FrameType::BGR, {1, 0, 2, 1}, FrameType::RGBA, {6, 5, 4, 0, 0, 0, 0, 0}},
      // Anything else: as grabbed.
      {&opaque, FrameType::BGRA, {0, 0, 2, 1}, FrameType::BGRx, {1, 2, 3, 0, 4, 5, 6, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "output " << static_cast<int>(c.output) << " crop " << c.crop.x << ","
                                    << c.crop.y << " " << c.crop.width << "x" << c.crop.height);
    const VideoFrame frame = handled(*c.picture, c.crop, c.output);
    EXPECT_EQ(frame.type, c.type);
    EXPECT_EQ(frame.width, static_cast<std::int32_t>(c.crop.width));
    EXPECT_EQ(frame.data, c.expected);
  }
}

// A screen-sized picture (long rows, where whole groups of pixels are moved
// at once) shows the same in both outputs, pixel by pixel, cut or whole.
TEST(GrabkitHandler, APackedFrameShowsWhatTheRgbaFrameShows) {
  const std::uint32_t width = 331, height = 7;
  const std::size_t pitch = width * 4 + 20;
  std::vector<std::uint8_t> bytes(pitch * height);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const platform::x11::Picture picture{bytes.data(), width, height, pitch, platform::x11::PixelLayout::bgrx};
  for (const CaptureArea crop : {CaptureArea{0, 0, width, height}, CaptureArea{6, 2, 300, 4},
                                 CaptureArea{-10, -2, 400, 10}}) {
    SCOPED_TRACE(testing::Message() << "crop " << crop.x << "," << crop.y << " " << crop.width << "x" << crop.height);
    const VideoFrame rgba = handled(picture, crop, FrameType::RGBA);
    const VideoFrame bgr = handled(picture, crop, FrameType::BGR);
    ASSERT_EQ(bgr.type, FrameType::BGR);
    const std::size_t pixels = static_cast<std::size_t>(crop.width * crop.height);
    ASSERT_EQ(rgba.data.size(), pixels * 4);
    ASSERT_EQ(bgr.data.size(), pixels * 3);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* a = &rgba.data[i * 4];
      const std::uint8_t* b = &bgr.data[i * 3];
      if (a[0] != b[2] || a[1] != b[1] || a[2] != b[0] || a[3] != 255) ++differ;
    }
    EXPECT_EQ(differ, 0u);
  }
}
