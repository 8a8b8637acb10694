// Screen, window and game sources through the direct capture and through the
// compatibility capture, on a private X server with windows of known colours.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "grabkit/capturer.hpp"
#include "media/capture/capture_runtime.hpp"
#include "media/capture/capture_targets.hpp"
#include "media/capture/compat_capture.hpp"
#include "media/capture/x11_direct_capture.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/x_server_test.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {

using Rgba = std::vector<std::uint8_t>;

// What starting a direct capture answers wherever the host cannot give one.
constexpr const char* kDirectCaptureUnavailable =
    "X11 capture is not available on this host. Screen/window/game capture requires an X server with the "
    "RANDR 1.5, MIT-SHM, Composite 0.2 and XFIXES extensions.";
// Opaque colours in the byte order pixel() returns.
const Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};

// The parameter of DesktopCapture. It picks the starter, and the tests branch on it where the two
// captures behave differently.
enum class Runtime { direct, compatibility };

// The name matters to some tests: it appears in error texts and in the name of the direct
// capture's thread.
SceneSource make_source(SourceKind kind, JsonValue config, std::string name = "Test source") {
  SceneSource s;
  s.id = "00000000-0000-4000-8000-000000000001";
  s.name = std::move(name);
  s.kind = kind;
  s.config = std::move(config);
  return s;
}

// Waits up to 5 s for a frame, in steps of 100 ms so that the deadline is looked at between them.
// Nothing is returned both when time runs out and when the channel closes, so callers have to
// check the result before reading it.
std::optional<CaptureFrame> next_frame(FrameReceiver& rx) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    auto got = rx.recv_timeout(100ms);
    if (got.status == RecvStatus::value) return std::move(got.value);
    if (got.status == RecvStatus::closed) return std::nullopt;
  }
  return std::nullopt;
}

// As R, G, B, A, whichever layout the frame has.
Rgba pixel(const CaptureFrame& f, int x, int y) {
  const std::size_t size = bytes_per_pixel(f.pixels);
  // Rows follow each other without padding. In a packed frame 120 wide, pixel (20, 30) starts at
  // (30 * 120 + 20) * 3 = 10860.
  const std::uint8_t* p = f.data->data() + (static_cast<std::size_t>(y) * f.width + x) * size;
  // Packed pixels hold blue first and no alpha, so red is read from the third byte and 255 is
  // filled in.
  if (f.pixels == FramePixels::bgr) return {p[2], p[1], p[0], 255};
  return {p[0], p[1], p[2], p[3]};
}

// The width is widened first so that the product is not computed in 32 bits.
std::size_t frame_bytes(const CaptureFrame& f) { return std::size_t{f.width} * f.height * bytes_per_pixel(f.pixels); }

using XServer = test::XServerTest;

// Each TEST_P below runs once per Runtime, on the X server its base class provides.
class DesktopCapture : public XServer, public ::testing::WithParamInterface<Runtime> {
 protected:
  // Calls the back end directly, past the runtime selection, so no automatic fallback can swap one
  // capture for the other.
  Result<CaptureHandle> start(const SceneSource& source) {
    return GetParam() == Runtime::direct ? start_direct_capture(source) : start_compat_capture(source);
  }
  // Starts the capture and returns its first frame; the handle is stopped.
  std::optional<CaptureFrame> first_frame(const SceneSource& source) {
    auto handle = start(source);
    // An ASSERT cannot be used in a function that returns a value. The failure is recorded here,
    // and the empty result makes the caller's own ASSERT end the test.
    EXPECT_TRUE(handle.ok()) << handle.message();
    if (!handle) return std::nullopt;
    auto rx = handle->take_frame_receiver();
    auto frame = next_frame(*rx);
    // The capture thread is "orvex-x11:<name>", cut to the 15 bytes of an OS
    // thread name (its frame ticker, unnamed, inherits that name).
    if (GetParam() == Runtime::direct) {
      // The prefix takes 10 of the 15 bytes, so "Test source" leaves "orvex-x11:Test " with its
      // blank. This has to be looked up before the stop, while the thread still exists.
      EXPECT_GE(test::threads_named(("orvex-x11:" + source.name).substr(0, 15)), 1) << source.name;
    }
    // The frame shares ownership of its buffer, so its pixels can still be read after the stop.
    handle->stop();
    return frame;
  }
};

// The same form that parse_capture_target_id reads: the kind, a colon and the X window id in
// decimal.
std::string window_id(const test::TestWindow& w) { return "window:" + std::to_string(w.id()); }

}  // namespace

TEST_P(DesktopCapture, AScreenSourceDeliversTheScreenOpaque) {
  // Red fills x 0 to 99 and y 0 to 79, blue x 300 to 399 and y 200 to 279. The samples at (50, 40)
  // and (350, 240) are their centres, so a shifted picture or swapped red and blue would show.
  test::TestWindow red({.x = 0, .y = 0, .width = 100, .height = 80, .rgb = 0xff0000, .title = "red"});
  test::TestWindow blue({.x = 300, .y = 200, .width = 100, .height = 80, .rgb = 0x0000ff, .title = "blue"});
  // No target id is given, so the capture has to find the display by itself.
  auto frame = first_frame(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(kScreenW));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(kScreenH));
  EXPECT_FALSE(frame->is_yuv);
  // Both captures hand the grab on packed in its own byte order.
  EXPECT_EQ(frame->pixels, FramePixels::bgr);
  EXPECT_EQ(frame->data->size(), frame_bytes(*frame));
  EXPECT_EQ(pixel(*frame, 50, 40), kRed);
  EXPECT_EQ(pixel(*frame, 350, 240), kBlue);
}

TEST_P(DesktopCapture, AWindowSourceDeliversItsWindowEvenWhenCovered) {
  test::TestWindow split({.x = 10, .y = 10, .width = 120, .height = 60, .rgb = 0xff0000, .right_half_rgb = 0x0000ff,
                          .split = true, .title = "split"});
  // Opened second, over the whole of the split window: that one spans x 10 to 129 and y 10 to 69,
  // this one 0 to 199 both ways. A green sample would mean the screen was copied and not the
  // window.
  test::TestWindow cover({.x = 0, .y = 0, .width = 200, .height = 200, .rgb = 0x00ff00, .title = "cover"});
  auto frame = first_frame(make_source(SourceKind::window, JsonValue{{"targetId", window_id(split)}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 120u);
  EXPECT_EQ(frame->height, 60u);
  EXPECT_EQ(frame->data->size(), frame_bytes(*frame));
  // Coordinates count from the window's own corner. Its halves meet at x = 60, so 20 lies in the
  // red one and 100 in the blue one.
  EXPECT_EQ(pixel(*frame, 20, 30), kRed);
  EXPECT_EQ(pixel(*frame, 100, 30), kBlue);
}

// A window with an alpha channel has no packed form: it comes as RGBA, its
// alpha kept (premultiplied, as the server holds it).
TEST_P(DesktopCapture, AWindowWithAlphaComesAsRgbaWithItsAlpha) {
  // Alpha 0x80 with red 0x80 is full red at about half opacity, already multiplied. Multiplying
  // again would bring red down to about 0x40, and dropping the alpha would give 255.
  test::TestWindow argb({.x = 5, .y = 5, .width = 40, .height = 40, .title = "argb", .with_alpha = true,
                         .argb = 0x80800000});
  ASSERT_TRUE(argb.ok()) << "no 32-bit visual";
  auto frame = first_frame(make_source(SourceKind::window, JsonValue{{"targetId", window_id(argb)}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels, FramePixels::rgba);
  EXPECT_EQ(frame->data->size(), frame_bytes(*frame));
  EXPECT_EQ(pixel(*frame, 20, 20), (Rgba{0x80, 0, 0, 0x80}));
}

TEST_P(DesktopCapture, AGameSourceReadsCaptureTargetIdWhenTargetIdIsNoText) {
  test::TestWindow blue({.x = 50, .y = 50, .width = 40, .height = 30, .rgb = 0x0000ff, .title = "game"});
  auto frame =
      first_frame(make_source(SourceKind::game, JsonValue{{"targetId", 5}, {"captureTargetId", window_id(blue)}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 40u);
  EXPECT_EQ(pixel(*frame, 20, 15), kBlue);
}

// The direct capture refuses a target that is gone; the compatibility capture
// takes the first window instead, and says so.
TEST_P(DesktopCapture, ATargetThatIsGoneFailsOrFallsBackByKind) {
  // The other window comes first: a window made after the close could get
  // the closed one's id back from the server.
  test::TestWindow other({.width = 60, .height = 40, .rgb = 0x0000ff, .title = "other"});
  auto gone = std::make_unique<test::TestWindow>(test::TestWindowSpec{.title = "gone"});
  // Read while the window object still exists; the id is needed after it is destroyed.
  std::string id = window_id(*gone);
  gone.reset();
  const std::string gone_text = "Capture target '" + id +
                                "' is no longer available for 'My window'. Re-select a screen or window in the "
                                "source inspector.";
  // In place before the start, so that the fallback warning cannot be missed.
  test::LogCapture logs;
  auto handle = start(make_source(SourceKind::window, JsonValue{{"targetId", id}}, "My window"));
  if (GetParam() == Runtime::direct) {
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.message(), gone_text);
    return;
  }
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  auto frame = next_frame(*rx);
  handle->stop();
  ASSERT_TRUE(frame);
  // The width of 60 identifies the other window; the full screen would be much wider.
  EXPECT_EQ(frame->width, 60u);
  EXPECT_EQ(pixel(*frame, 30, 20), kBlue);
  EXPECT_EQ(logs.matching(gone_text + " Capturing the first window instead.").size(), 1u);
}

TEST_P(DesktopCapture, ATargetIdThatDoesNotParseFallsBackToTheFirstDisplay) {
  // An id that cannot be read counts as no id, so even the direct capture goes on with a default.
  // An id that reads well but names a missing target is another case, which the direct capture
  // refuses.
  auto frame = first_frame(make_source(SourceKind::screen, JsonValue{{"targetId", "banana"}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(kScreenW));
}

// A closed window leaves the capture waiting (the feeder keeps the last
// picture); a window of the same title opened again is shown within 3 s.
TEST_P(DesktopCapture, AClosedWindowIsShownAgainWhenOneOfTheSameTitleOpens) {
  auto w = std::make_unique<test::TestWindow>(
      test::TestWindowSpec{.width = 40, .height = 30, .rgb = 0x0000ff, .title = "comes back"});
  auto handle = start(make_source(SourceKind::window, JsonValue{{"targetId", window_id(*w)}}));
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  ASSERT_TRUE(next_frame(*rx));
  w.reset();
  // Frames stop coming, but the channel stays open.
  RecvStatus last = RecvStatus::value;
  // Counts timeouts in a row. A frame still in flight sets the count back to 0, so the loop ends
  // after 500 ms of silence, and a closed channel fails the test at once.
  for (int quiet = 0; quiet < 5;) {
    last = rx->recv_timeout(100ms).status;
    ASSERT_NE(last, RecvStatus::closed);
    quiet = last == RecvStatus::timeout ? quiet + 1 : 0;
  }
  // Same title, but another size and colour, so its frames cannot be mistaken for those of the
  // closed window.
  test::TestWindow again({.width = 50, .height = 20, .rgb = 0xff0000, .title = "comes back"});
  const auto opened = std::chrono::steady_clock::now();
  std::optional<CaptureFrame> frame;
  // Waits longer than the limit checked below, so a late return is reported as slow and not as
  // missing.
  while (!frame && std::chrono::steady_clock::now() - opened < 10s) {
    auto got = rx->recv_timeout(100ms);
    ASSERT_NE(got.status, RecvStatus::closed);
    // Frames of any other width are left over from the first window and are dropped.
    if (got.status == RecvStatus::value && got.value->width == 50) frame = std::move(got.value);
  }
  // Taken before the stop, whose own duration must not count.
  const auto took = std::chrono::steady_clock::now() - opened;
  handle->stop();
  ASSERT_TRUE(frame) << "the window of the same title was never captured";
  EXPECT_EQ(pixel(*frame, 25, 10), kRed);
  std::printf("shown again after %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 3s + 1s);  // one look every 2 s, and room for a loaded machine
}

// A paused capture takes no pictures and delivers again soon after the resume.
TEST_P(DesktopCapture, APausedCaptureSendsNothingAndResumesPromptly) {
  auto handle = start(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  // Proves the capture was delivering, without which the silence after the pause would mean
  // nothing.
  ASSERT_TRUE(next_frame(*rx));
  handle->set_paused(true);
  // What was in flight drains; then nothing comes.
  for (int i = 0; i < 3; ++i) (void)rx->recv_timeout(200ms);
  // A further 600 ms have to pass without a frame. The channel must report a timeout and not
  // closed: a pause keeps the worker alive.
  EXPECT_EQ(rx->recv_timeout(600ms).status, RecvStatus::timeout);
  handle->set_paused(false);
  const auto resumed = std::chrono::steady_clock::now();
  // The resume has to bring a frame within the 5 s of next_frame. The exact time is printed but
  // not checked.
  auto frame = next_frame(*rx);
  const auto took = std::chrono::steady_clock::now() - resumed;
  handle->stop();
  ASSERT_TRUE(frame);
  std::printf("first frame %.0f ms after the resume\n", std::chrono::duration<double, std::milli>(took).count());
}

TEST_P(DesktopCapture, StopEndsACaptureOfAStillScreenPromptly) {
  auto handle = start(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  // The first frame shows that the worker is running, so the time measured is that of stopping a
  // live capture.
  ASSERT_TRUE(next_frame(*rx));
  auto t0 = std::chrono::steady_clock::now();
  handle->stop();
  auto took = std::chrono::steady_clock::now() - t0;
  std::printf("stop took %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LT(took, 2s);  // about 100 ms; generous for a loaded machine
  // Frames sent before the stop can still be in the channel and are read first. After them it must
  // report closed, since the worker and its sending end are gone; a timeout would end the loop
  // too, but fail the check.
  RecvStatus last = RecvStatus::value;
  while (last == RecvStatus::value) last = rx->recv_timeout(1s).status;
  EXPECT_EQ(last, RecvStatus::closed);
}

TEST_P(DesktopCapture, AWindowSourceWhoseTargetIdNamesADisplayCapturesThatDisplay) {
  auto displays = list_capture_targets(CaptureTargetKind::display);
  ASSERT_FALSE(displays.empty());
  // The prefix of the id decides what is captured, not the kind of the source.
  auto frame = first_frame(make_source(SourceKind::window, JsonValue{{"targetId", displays[0].id}}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(kScreenW));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(kScreenH));
}

TEST_P(DesktopCapture, ARemovedDisplayIsCapturedAgainWhenItComesBack) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // A monitor name for each runtime, so that neither run can pick up a monitor of the other.
  const std::string name = GetParam() == Runtime::direct ? "orvex-direct" : "orvex-compat";
  // Adds a monitor of 320 x 240 pixels at the corner of the screen. The zeros after the slashes
  // are its physical size in millimetres, and "none" ties it to no output.
  ASSERT_EQ(test::run({"xrandr", "--setmonitor", name, "320/0x240/0+0+0", "none"}), 0);
  std::string id;
  // The id is not known beforehand, so the list is searched by name, up to 50 times with 20 ms
  // between the looks, about a second in all.
  for (int i = 0; i < 50 && id.empty(); ++i) {
    for (auto& d : list_capture_targets(CaptureTargetKind::display))
      if (d.name == name) id = d.id;
    if (id.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(id.empty());
  auto handle = start(make_source(SourceKind::screen, JsonValue{{"targetId", id}}));
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  auto frame = next_frame(*rx);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 240u);
  std::fflush(stdout);
  ASSERT_EQ(test::run({"xrandr", "--delmonitor", name}), 0);
  RecvStatus last = RecvStatus::value;
  // The same wait as for a closed window: five timeouts in a row, with the channel still open.
  for (int quiet = 0; quiet < 5;) {
    last = rx->recv_timeout(100ms).status;
    ASSERT_NE(last, RecvStatus::closed);
    quiet = last == RecvStatus::timeout ? quiet + 1 : 0;
  }
  // Back with another size: captured anew at that size.
  ASSERT_EQ(test::run({"xrandr", "--setmonitor", name, "200/0x100/0+0+0", "none"}), 0);
  std::optional<CaptureFrame> back;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!back && std::chrono::steady_clock::now() < until) {
    auto got = rx->recv_timeout(100ms);
    ASSERT_NE(got.status, RecvStatus::closed);
    // Width 200 tells the new monitor's frames from any left over at 320.
    if (got.status == RecvStatus::value && got.value->width == 200) back = std::move(got.value);
  }
  // The stop and the removal of the monitor come before the check below, because a failed ASSERT
  // leaves the test at once and would skip them.
  handle->stop();
  (void)test::run({"xrandr", "--delmonitor", name});
  ASSERT_TRUE(back) << "the display was not captured again";
  EXPECT_EQ(back->height, 100u);
}

// The runtime selection with the real back ends: on X11 "auto" finds the
// direct capture available and takes it, without the fallback warning.
TEST_F(XServer, AutoPicksTheDirectCaptureOnX11AndTheAliasesTheCompatibilityOne) {
  // Two separate answers: the Result says whether the server could be asked, its value whether the
  // direct capture can run there.
  auto available = query_direct_capture_availability();
  ASSERT_TRUE(available) << available.message();
  EXPECT_TRUE(*available);
  for (const char* runtime : {"auto", "WGC", "GRABKIT", "Compat"}) {
    // A fresh log for each runtime, so a warning belongs to the one being tried.
    test::LogCapture logs;
    // Without starters of the test's own, the selection uses the real back ends.
    auto handle = start_capture_runtime(make_source(SourceKind::screen, {{"captureRuntime", runtime}}), std::nullopt);
    ASSERT_TRUE(handle) << runtime << ": " << handle.message();
    auto rx = handle->take_frame_receiver();
    auto frame = next_frame(*rx);
    ASSERT_TRUE(frame) << runtime;
    EXPECT_EQ(frame->width, static_cast<std::uint32_t>(kScreenW)) << runtime;
    handle->stop();
    EXPECT_TRUE(logs.matching("falling back").empty()) << runtime;
  }
}

// Without this the TEST_P bodies would not run at all. The lambda ends each test's name in Direct
// or Compatibility in place of a number.
INSTANTIATE_TEST_SUITE_P(BothRuntimes, DesktopCapture, ::testing::Values(Runtime::direct, Runtime::compatibility),
                         [](const auto& info) { return info.param == Runtime::direct ? "Direct" : "Compatibility"; });

TEST_F(XServer, TheDirectCaptureRefusesOtherKindsAndAnEmptyEnumeration) {
  auto camera = start_direct_capture(make_source(SourceKind::camera, JsonValue::object()));
  ASSERT_FALSE(camera.ok());
  EXPECT_EQ(camera.message(), "X11 capture only applies to desktop capture sources, not Camera.");
  // This test opens no window, so there is nothing for a window source to capture. The direct
  // capture refuses, although a display is there.
  auto window = start_direct_capture(make_source(SourceKind::window, JsonValue::object(), "Lonely"));
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(window.message(),
            "No capture target available for 'Lonely'. Select a screen or window in the source inspector, or check "
            "screen capture permissions.");
  // Well formed, but no such display exists. It is refused with the same text as a closed window,
  // with no fallback to the first display.
  auto display = start_direct_capture(make_source(SourceKind::screen, JsonValue{{"targetId", "display:99"}}, "Screen 1"));
  ASSERT_FALSE(display.ok());
  EXPECT_EQ(display.message(),
            "Capture target 'display:99' is no longer available for 'Screen 1'. Re-select a screen or window in the "
            "source inspector.");
}

TEST_F(XServer, TheCompatibilityCaptureOfAWindowSourceWithoutWindowsTakesThePrimaryDisplay) {
  // The request the direct capture refuses above. This capture starts, and the full screen size of
  // its frame shows that it took the display.
  auto handle = start_compat_capture(make_source(SourceKind::window, JsonValue::object()));
  ASSERT_TRUE(handle.ok()) << handle.message();
  auto rx = handle->take_frame_receiver();
  auto frame = next_frame(*rx);
  handle->stop();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(kScreenW));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(kScreenH));
}

TEST(DesktopCaptureWithoutDisplay, BothRuntimesFailWithTheirTexts) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto available = query_direct_capture_availability();
  // Without a server the query fails, which differs from a server that answers no.
  ASSERT_FALSE(available.ok());
  EXPECT_EQ(available.message(), "Failed to query X11 capture availability: cannot open X display ''");
  auto direct = start_direct_capture(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_FALSE(direct.ok());
  // The start gives its general text about the host here, not the error of the query.
  EXPECT_EQ(direct.message(), kDirectCaptureUnavailable);
  auto compat = start_compat_capture(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_FALSE(compat.ok());
  EXPECT_EQ(compat.message(), "Failed to check support: cannot open X display ''");
}

TEST(CompatibilityCapture, EveryPictureBecomesExactlyWidthTimesHeightPixels) {
  using grabkit::FrameType;
  // The data is passed as given, so its length can disagree with the width and height on purpose.
  auto convert = [](FrameType type, std::int32_t w, std::int32_t h, std::vector<std::uint8_t> data) {
    grabkit::VideoFrame f;
    f.type = type;
    f.width = w;
    f.height = h;
    f.data = std::move(data);
    return to_capture_frame(std::move(f));
  };
  std::vector<std::uint8_t> bgra;
  // Pixel i carries i as its alpha, so the last four of the 32 bytes must come out with alpha 7.
  // That shows the order of the pixels is kept as well.
  for (int i = 0; i < 8; ++i) bgra.insert(bgra.end(), {10, 20, 30, static_cast<std::uint8_t>(i)});
  auto a = convert(FrameType::BGRA, 4, 2, bgra);
  ASSERT_EQ(a.data->size(), 32u);
  EXPECT_EQ(Rgba(a.data->begin() + 28, a.data->end()), (Rgba{30, 20, 10, 7}));  // red and blue swapped, alpha kept

  // Two pixels need 8 bytes and 5 are given. The fifth begins a pixel that is not whole, so it is
  // dropped and the second pixel is all zero.
  auto rgba = convert(FrameType::RGBA, 2, 1, {1, 2, 3, 4, 5});  // as it is; what is missing stays zero
  EXPECT_EQ(*rgba.data, (Rgba{1, 2, 3, 4, 0, 0, 0, 0}));
  auto x = convert(FrameType::BGRx, 1, 1, {1, 2, 3, 0});
  EXPECT_EQ(*x.data, (Rgba{3, 2, 1, 255}));  // no alpha: opaque
  // The unused byte comes first here: 0, 1, 2, 3 are padding, blue, green and red.
  auto xbgr = convert(FrameType::XBGR, 1, 1, {0, 1, 2, 3});
  EXPECT_EQ(*xbgr.data, (Rgba{3, 2, 1, 255}));
  auto rgb = convert(FrameType::RGB, 2, 1, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(*rgb.data, (Rgba{1, 2, 3, 255, 4, 5, 6, 255}));

  auto bgr = convert(FrameType::BGR, 2, 1, {1, 2, 3, 4, 5, 6});  // packed: as it is
  EXPECT_EQ(bgr.pixels, FramePixels::bgr);
  EXPECT_EQ(*bgr.data, (Rgba{1, 2, 3, 4, 5, 6}));
  // Six bytes are needed and 4 are given: 1, 2, 3 make one pixel, turned round to 3, 2, 1 and made
  // opaque, and the stray 4 is dropped.
  auto short_bgr = convert(FrameType::BGR, 2, 1, {1, 2, 3, 4});  // of another length: RGBA, the rest zero
  EXPECT_EQ(short_bgr.pixels, FramePixels::rgba);
  EXPECT_EQ(*short_bgr.data, (Rgba{3, 2, 1, 255, 0, 0, 0, 0}));
  EXPECT_EQ(a.pixels, FramePixels::rgba);

  auto short_frame = convert(FrameType::BGRA, 2, 2, {1, 2, 3, 4, 9});  // one whole pixel and a stray byte
  EXPECT_EQ(*short_frame.data, (Rgba{3, 2, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // One pixel needs the first 4 bytes; the others are cut off. Its fourth byte is padding, so 255
  // replaces the 4.
  auto too_long = convert(FrameType::RGBx, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(*too_long.data, (Rgba{1, 2, 3, 255}));
  // Sizes below 1 are raised to 1, so even this picture gives one pixel, transparent black, and
  // not an empty buffer.
  auto empty = convert(FrameType::BGRA, 0, -3, {});
  EXPECT_EQ(empty.width, 1u);
  EXPECT_EQ(empty.height, 1u);
  EXPECT_EQ(*empty.data, (Rgba{0, 0, 0, 0}));
}

// A frame's buffer is the library's next copy target only once its last
// reader let go of it: never while the feeder may still write it out.
TEST(CompatibilityCapture, AFramesBufferGoesBackToThePoolWhenItsLastReaderDropsIt) {
  // Room for one buffer, which the last lines of the test rely on.
  auto pool = std::make_shared<grabkit::FrameBufferPool>(1);
  grabkit::VideoFrame f;
  f.type = grabkit::FrameType::BGRx;
  f.width = 64;
  f.height = 32;
  f.data.assign(64 * 32 * 4, 7);
  // Held in an optional so that the frame can be dropped before its reader.
  auto frame = std::make_optional(to_capture_frame(std::move(f), pool));
  // A second owner of the same pixels, in the part of a feeder still writing them out.
  auto reader = frame->data;
  frame.reset();
  // An empty pool hands out a new vector with capacity 0; a returned buffer would have at least 64
  // * 32 * 4 = 8192.
  EXPECT_EQ(pool->take().capacity(), 0u) << "handed back while a reader holds it";
  // The unused byte was 7 and the conversion made it 255, so the reader still sees the converted
  // picture.
  EXPECT_EQ((*reader)[3], 255);
  reader.reset();
  // The capacity shows that the frame's buffer came back. Taking it also empties the pool for the
  // next check.
  EXPECT_GE(pool->take().capacity(), 64u * 32 * 4);
  // Kept once: the pool holds no more than it was made for.
  pool->give(std::vector<std::uint8_t>(16));
  // The pool is full by now, so this buffer is not kept: the first take below finds one, the
  // second gets an empty vector.
  pool->give(std::vector<std::uint8_t>(16));
  EXPECT_GT(pool->take().capacity(), 0u);
  EXPECT_EQ(pool->take().capacity(), 0u);
}

TEST(DesktopCaptureWithoutSharedMemory, AServerWithoutTheExtensionsUsedIsNotSupported) {
  // A missing program skips the test, but a server that is installed and does not start fails it
  // below.
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  test::Xvfb server(320, 240, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(server.ok());
  auto available = query_direct_capture_availability();
  // The server can be reached, so the query succeeds and its value is false. With no display at
  // all it is the query that fails.
  ASSERT_TRUE(available.ok()) << available.message();
  EXPECT_FALSE(*available);
  auto direct = start_direct_capture(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.message(), kDirectCaptureUnavailable);
  auto compat = start_compat_capture(make_source(SourceKind::screen, JsonValue::object()));
  ASSERT_FALSE(compat.ok());
  // Here too the text differs from the one without a display, where the support check itself could
  // not be made.
  EXPECT_EQ(compat.message(), "screen capture is not supported on this platform");
  // The library refuses by itself as well, with its own wording, when its capturer is built
  // without going through start_compat_capture.
  auto capturer = grabkit::ScreenCapturer::build(grabkit::ScreenCaptureOptions{});
  ASSERT_FALSE(capturer.ok());
  EXPECT_EQ(capturer.message(), "Screen capturing is not supported");
}
