/*
 * Draws windows of known colours on an X server, captures them through the platform layer and
 * compares bytes, sizes and statuses. The capture tests share one path: a monitor or window handle
 * becomes an item, a grabber is opened on that item, and grabs are repeated until the status is no
 * longer none. Where a window, monitor, screen or server then goes away or changes size, the test
 * calls grab directly, so that it sees every status itself. The tests that shrink, end or freshly
 * start a server hold an Xvfb of their own; the others rely on the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/x11/capture_support.hpp"
#include "platform/x11/frame_grabber.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"
#include "support/x_server_test.hpp"

using namespace orvex;
using namespace std::chrono_literals;

namespace {

using X11Layer = test::XServerTest;

// Gives the first three bytes of a pixel in memory order, which is blue, green, red in the layouts
// tested here. The row start comes from row_pitch, not from width times 4, so padded rows work:
// (50, 40) is read at 40 * row_pitch + 200. The fourth byte is left out, and nothing checks the
// range, so x and y must lie inside the picture.
std::vector<std::uint8_t> pixel_at(const platform::x11::Picture& p, int x, int y) {
  const std::uint8_t* px = p.data + static_cast<std::size_t>(y) * p.row_pitch + static_cast<std::size_t>(x) * 4;
  return {px[0], px[1], px[2]};
}

// Grabs until a picture comes (the server may need a moment after mapping).
platform::x11::Grab grab_picture(platform::x11::FrameGrabber& grabber) {
  platform::x11::Grab last;
  // Fifty rounds with 20 ms between them: about a second of waiting before the caller gets a
  // default-made grab, whose status it has to check.
  for (int i = 0; i < 50; ++i) {
    auto g = grabber.grab();
    // A closed status ends the wait as well as a picture does, while a failed grab is retried just
    // like none.
    if (g && g->status != platform::x11::GrabStatus::none) return *g;
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

// Sets a RandR monitor of that name and waits until it is listed: its
// handle, 0 if it never was.
std::uint64_t set_monitor(const std::string& name, const std::string& geometry) {
  // The last argument, none, ties the monitor to no output, so it can be added beside the one that
  // covers the screen.
  if (test::run({"xrandr", "--setmonitor", name, geometry, "none"}) != 0) return 0;
  for (int i = 0; i < 50; ++i) {
    // A listing that fails counts as "not there yet" and is tried again, so the caller sees 0 only
    // after all the rounds.
    if (auto monitors = platform::x11::list_monitors(); monitors.ok())
      for (auto& m : *monitors)
        if (m.device_name == name) return m.handle;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace

TEST_F(X11Layer, TheScreenIsOneMonitorWithTheServersSize) {
  auto supported = platform::x11::capture_supported();
  ASSERT_TRUE(supported.ok()) << supported.message();
  EXPECT_TRUE(*supported);
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.message();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].device_name, "screen");
  EXPECT_EQ((*monitors)[0].rect, (platform::x11::Rect{0, 0, kScreenW, kScreenH}));
  auto primary = platform::x11::monitor_from_point(0, 0);
  // The result wraps an optional: the call can succeed and still find no monitor at the point, so
  // both layers are checked before the double dereference below.
  ASSERT_TRUE(primary.ok() && primary->has_value());
  EXPECT_EQ((*primary)->handle, (*monitors)[0].handle);
}

TEST_F(X11Layer, ListsMappedClientWindowsOnlyWithTheirTitles) {
  struct Case {
    test::TestWindowSpec spec;
    bool listed;
    std::string title;
  };
  // The second case leaves out _NET_WM_NAME, so the title must come from WM_NAME, whose Latin-1
  // byte e9 has to arrive as the UTF-8 pair c3 a9. The third shows that a window without a title
  // is still listed. For the unlisted cases the title is never compared.
  std::vector<Case> cases = {
      {{.title = "Plain window"}, true, "Plain window"},
      {{.title = "ignored", .wm_name = "Caf\xe9", .set_net_wm_name = false}, true, "Caf\xc3\xa9"},
      {{.title = "", .set_net_wm_name = false}, true, ""},
      {{.title = "Override", .override_redirect = true}, false, ""},
      {{.title = "Ours", .mark_as_ours = true}, false, ""},
      {{.title = "Tool", .window_type = "_NET_WM_WINDOW_TYPE_UTILITY"}, false, ""},
      {{.title = "Hidden", .map = false}, false, ""},
  };
  // Entry i belongs to cases[i], and the pointers keep the windows alive until the listing has
  // been compared; destroying one earlier would take it off the server.
  std::vector<std::unique_ptr<test::TestWindow>> windows;
  for (auto& c : cases) windows.push_back(std::make_unique<test::TestWindow>(c.spec));
  auto listed = platform::x11::list_windows();
  ASSERT_TRUE(listed.ok()) << listed.message();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto it = std::find_if(listed->begin(), listed->end(), [&](auto& w) { return w.handle == windows[i]->id(); });
    EXPECT_EQ(it != listed->end(), cases[i].listed) << "case " << i;
    if (it != listed->end()) {
      EXPECT_EQ(it->title, cases[i].title) << "case " << i;
    }
  }
}

TEST_F(X11Layer, GrabsTheMonitorAsOpaqueBgrxWithColoursInPlace) {
  // Red fills x 0 to 99 and y 0 to 79, blue x 300 to 399 and y 200 to 279. The points read below,
  // (50, 40) and (350, 240), are their centres, so swapped channels and shifted rows or columns
  // both show.
  test::TestWindow red({.x = 0, .y = 0, .width = 100, .height = 80, .rgb = 0xff0000, .title = "red"});
  test::TestWindow blue({.x = 300, .y = 200, .width = 100, .height = 80, .rgb = 0x0000ff, .title = "blue"});
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok());
  auto item = platform::x11::create_item_for_monitor((*monitors)[0].handle);
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(item->width, kScreenW);
  EXPECT_EQ(item->height, kScreenH);
  auto grabber = platform::x11::FrameGrabber::open(*item, {.show_cursor = true});
  ASSERT_TRUE(grabber.ok()) << grabber.message();
  auto g = grab_picture(**grabber);
  ASSERT_EQ(g.status, platform::x11::GrabStatus::picture);
  EXPECT_EQ(g.picture.width, static_cast<std::uint32_t>(kScreenW));
  EXPECT_EQ(g.picture.height, static_cast<std::uint32_t>(kScreenH));
  EXPECT_EQ(g.picture.layout, platform::x11::PixelLayout::bgrx);
  EXPECT_EQ(pixel_at(g.picture, 50, 40), (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(pixel_at(g.picture, 350, 240), (std::vector<std::uint8_t>{255, 0, 0}));
}

TEST_F(X11Layer, GrabsAWindowEvenWhenAnotherCoversIt) {
  // Red fills x 0 to 59 of the window and blue the rest, so reading at x = 20 and x = 100 also
  // proves that the picture starts at the window's own corner and not at the screen's.
  test::TestWindow split({.x = 10, .y = 10, .width = 120, .height = 60, .rgb = 0xff0000, .right_half_rgb = 0x0000ff,
                          .split = true, .title = "split"});
  auto item = platform::x11::create_item_for_window(split.id());
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(item->width, 120);
  EXPECT_EQ(item->height, 60);
  auto grabber = platform::x11::FrameGrabber::open(*item, {.show_cursor = false});
  ASSERT_TRUE(grabber.ok()) << grabber.message();
  // Covers the whole of the split window, which ends at x 129 and y 69. A grab that read the
  // screen instead of the window would give green here.
  test::TestWindow cover({.x = 0, .y = 0, .width = 300, .height = 300, .rgb = 0x00ff00, .title = "cover"});
  // Lets the cover get mapped and painted first; otherwise the grab could succeed on a window that
  // is still in view and prove nothing.
  std::this_thread::sleep_for(50ms);
  auto g = grab_picture(**grabber);
  ASSERT_EQ(g.status, platform::x11::GrabStatus::picture);
  EXPECT_EQ(g.picture.width, 120u);
  EXPECT_EQ(g.picture.height, 60u);
  EXPECT_EQ(pixel_at(g.picture, 20, 30), (std::vector<std::uint8_t>{0, 0, 255}));   // red as B,G,R
  EXPECT_EQ(pixel_at(g.picture, 100, 30), (std::vector<std::uint8_t>{255, 0, 0}));  // blue as B,G,R
}

TEST_F(X11Layer, AWindowWithAnAlphaChannelKeepsIt) {
  // The value is alpha 80, red 80, green 0, blue 0 in hex. The bytes must come through as 0, 0,
  // 80, 80: alpha not forced to ff, and red not scaled up by dividing by alpha.
  test::TestWindow argb({.x = 5, .y = 5, .width = 40, .height = 40, .title = "argb", .with_alpha = true,
                         .argb = 0x80800000});
  ASSERT_TRUE(argb.ok()) << "no 32-bit visual";
  auto item = platform::x11::create_item_for_window(argb.id());
  ASSERT_TRUE(item.ok()) << item.message();
  auto grabber = platform::x11::FrameGrabber::open(*item, {.show_cursor = false});
  ASSERT_TRUE(grabber.ok()) << grabber.message();
  auto g = grab_picture(**grabber);
  ASSERT_EQ(g.status, platform::x11::GrabStatus::picture);
  EXPECT_EQ(g.picture.layout, platform::x11::PixelLayout::bgra);
  // Read by hand because pixel_at drops the fourth byte, which is the alpha this test is about.
  const std::uint8_t* px = g.picture.data + 20 * g.picture.row_pitch + 20 * 4;
  EXPECT_EQ((std::vector<std::uint8_t>{px[0], px[1], px[2], px[3]}), (std::vector<std::uint8_t>{0, 0, 0x80, 0x80}));
}

TEST_F(X11Layer, ThePointerIsDrawnOnlyWhenAskedFor) {
  test::TestWindow red({.x = 0, .y = 0, .width = 200, .height = 200, .rgb = 0xff0000, .title = "under the pointer"});
  test::move_pointer(100, 100);
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok());
  auto item = platform::x11::create_item_for_monitor((*monitors)[0].handle);
  ASSERT_TRUE(item.ok());
  // Opens a new grabber for each call, since the cursor option is given at opening. The checks
  // inside are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  auto count_not_red = [&](bool show_cursor) {
    auto grabber = platform::x11::FrameGrabber::open(*item, {.show_cursor = show_cursor});
    EXPECT_TRUE(grabber.ok());
    auto g = grab_picture(**grabber);
    int differing = 0;
    // An 80 by 80 square around the pointer at (100, 100), wholly inside the red window, so a
    // pixel that is not red can only come from the pointer.
    for (int y = 60; y < 140; ++y)
      for (int x = 60; x < 140; ++x)
        if (pixel_at(g.picture, x, y) != std::vector<std::uint8_t>{0, 0, 255}) ++differing;
    return differing;
  };
  EXPECT_EQ(count_not_red(false), 0);
  // Just more than zero, as the size and shape of the pointer image depend on the server.
  EXPECT_GT(count_not_red(true), 0);
}

TEST_F(X11Layer, ADestroyedWindowReportsClosedAndAMissingOneCannotBeCaptured) {
  auto window = std::make_unique<test::TestWindow>(test::TestWindowSpec{.title = "short-lived"});
  auto id = window->id();
  auto item = platform::x11::create_item_for_window(id);
  ASSERT_TRUE(item.ok());
  auto grabber = platform::x11::FrameGrabber::open(*item, {});
  ASSERT_TRUE(grabber.ok());
  EXPECT_EQ(grab_picture(**grabber).status, platform::x11::GrabStatus::picture);
  // Destroys the window on the server. Its id was copied before, as it is needed once more below.
  window.reset();
  // A single grab without retries: the first one after the destruction must already say closed, as
  // a status and not as an error.
  auto g = (*grabber)->grab();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->status, platform::x11::GrabStatus::closed);
  auto again = platform::x11::create_item_for_window(id);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("BadWindow"), std::string::npos) << again.message();
}

TEST_F(X11Layer, ARemovedMonitorReportsClosed) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  // The geometry reads width/mm x height/mm + x + y: 320 by 240 pixels at the origin, with
  // physical sizes of 0.
  const std::uint64_t handle = set_monitor("orvex-test", "320/0x240/0+0+0");
  ASSERT_NE(handle, 0u);
  auto item = platform::x11::create_item_for_monitor(handle);
  ASSERT_TRUE(item.ok()) << item.message();
  EXPECT_EQ(item->width, 320);
  auto grabber = platform::x11::FrameGrabber::open(*item, {});
  ASSERT_TRUE(grabber.ok());
  EXPECT_EQ(grab_picture(**grabber).status, platform::x11::GrabStatus::picture);
  ASSERT_EQ(test::run({"xrandr", "--delmonitor", "orvex-test"}), 0);
  // The server announces no removed monitor: the grabber finds it gone when
  // it next looks, within a second.
  auto status = platform::x11::GrabStatus::picture;
  // Pictures may still come for a while, so the loop goes on through them and gives up after ten
  // seconds. A grab that fails, in contrast, ends the test at once.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       status != platform::x11::GrabStatus::closed && std::chrono::steady_clock::now() < until;) {
    auto g = (*grabber)->grab();
    ASSERT_TRUE(g.ok()) << g.message();
    status = g->status;
    if (status != platform::x11::GrabStatus::closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, platform::x11::GrabStatus::closed);
}

// The server tells of a screen that changes size: the monitor is grabbed at
// its new size from the next grab on.
TEST(X11LayerScreenSize, AScreenThatShrinksIsGrabbedAtItsNewSizeFromTheNextGrab) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr is not installed";
  test::Xvfb server(640, 480);
  ASSERT_TRUE(server.ok());
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok() && monitors->size() == 1u);
  auto item = platform::x11::create_item_for_monitor((*monitors)[0].handle);
  ASSERT_TRUE(item.ok()) << item.message();
  auto grabber = platform::x11::FrameGrabber::open(*item, {});
  ASSERT_TRUE(grabber.ok());
  auto g = grab_picture(**grabber);
  ASSERT_EQ(g.status, platform::x11::GrabStatus::picture);
  EXPECT_EQ(g.picture.width, 640u);
  // Its output off, the screen can shrink (xrandr fails setting a screen of
  // no size on the way, yet turns the output off).
  (void)test::run({"xrandr", "--output", "screen", "--off"});
  // Sets the size of the screen itself. The grabber stays open across the change and is not told
  // of it by the test.
  ASSERT_EQ(test::run({"xrandr", "--fb", "320x240"}), 0);
  auto shrunk = (*grabber)->grab();
  ASSERT_TRUE(shrunk.ok()) << shrunk.message();
  ASSERT_EQ(shrunk->status, platform::x11::GrabStatus::picture);
  EXPECT_EQ(shrunk->picture.width, 320u);
  EXPECT_EQ(shrunk->picture.height, 240u);
}

TEST(X11LayerServerLoss, AServerThatEndsClosesTheGrabInsteadOfEndingTheProcess) {
  auto server = std::make_unique<test::Xvfb>(320, 240);
  ASSERT_TRUE(server->ok());
  auto monitors = platform::x11::list_monitors();
  ASSERT_TRUE(monitors.ok() && !monitors->empty());
  auto item = platform::x11::create_item_for_monitor((*monitors)[0].handle);
  ASSERT_TRUE(item.ok());
  auto grabber = platform::x11::FrameGrabber::open(*item, {});
  ASSERT_TRUE(grabber.ok());
  EXPECT_EQ(grab_picture(**grabber).status, platform::x11::GrabStatus::picture);
  // Ends the server while the grabber still holds its connection. Xlib's default handler for a
  // lost connection exits the process, so getting past the next grab at all is part of what is
  // tested.
  server.reset();
  auto g = (*grabber)->grab();
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->status, platform::x11::GrabStatus::closed);
  grabber->reset();  // releasing on a lost connection is safe too
}

// Right after a server starts, RandR may not have filled in its monitor list:
// the listing must still give the one real screen, never none or 0 x 0.
TEST(X11FreshServer, ListsTheRealScreenRightAfterTheServerStarts) {
  // Whether RandR is ready in time is a matter of chance, so one start could pass by luck. Each
  // round ends its server before the next begins, and the listing is asked once, without retries.
  for (int start = 0; start < 6; ++start) {
    test::Xvfb server(1280, 720);
    ASSERT_TRUE(server.ok());
    auto monitors = platform::x11::list_monitors();
    ASSERT_TRUE(monitors.ok()) << monitors.message();
    ASSERT_EQ(monitors->size(), 1u) << "start " << start;
    EXPECT_EQ((*monitors)[0].rect, (platform::x11::Rect{0, 0, 1280, 720})) << "start " << start;
  }
}
