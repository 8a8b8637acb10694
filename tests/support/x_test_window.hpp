// Windows of known colours, made with Xlib on the test's X server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace orvex::test {

struct TestWindowSpec {
  int x = 0;
  int y = 0;
  int width = 100;
  int height = 100;
  std::uint32_t rgb = 0xff0000;  // the window's background, 0xRRGGBB
  // When set, the right half shows this colour instead (a child window).
  std::uint32_t right_half_rgb = 0;
  bool split = false;
  std::string title{};          // _NET_WM_NAME (UTF8_STRING), raw bytes
  std::string wm_name{};        // WM_NAME (STRING) when not empty
  bool set_net_wm_name = true;
  bool override_redirect = false;
  bool mark_as_ours = false;    // _NET_WM_PID = this process
  std::string window_type{};    // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  bool map = true;
  // A 32-bit ARGB window whose background is `argb` (premultiplied 0xAARRGGBB).
  bool with_alpha = false;
  std::uint32_t argb = 0;
};

// A mapped top-level window on its own connection; destroyed with the object.
class TestWindow {
 public:
  explicit TestWindow(const TestWindowSpec& spec);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool ok() const { return window_ != 0; }
  std::uint64_t id() const { return window_; }
  void destroy();
  void resize(int width, int height);
  // Paints the window (not a child) anew in one colour, 0xRRGGBB.
  void fill(std::uint32_t rgb);

 private:
  void* display_ = nullptr;
  std::uint64_t window_ = 0;
};

// A desktop that keeps changing, for captures that must keep up with it: a
// background over the whole screen, a window that grows and shrinks over it
// about 30 times a second (on a thread of its own, ended with the object), and
// a 1280 x 720 window split red | green at (100, 100) to capture on its own.
class BusyDesktop {
 public:
  BusyDesktop(int width, int height);
  ~BusyDesktop();
  BusyDesktop(const BusyDesktop&) = delete;
  BusyDesktop& operator=(const BusyDesktop&) = delete;

  const TestWindow& captured() const { return captured_; }

 private:
  TestWindow back_;
  TestWindow moving_;
  TestWindow captured_;
  std::atomic<bool> on_{true};
  std::thread animation_;
};

// Moves the pointer to a point of the screen (out of the way of the pixels a test reads).
void move_pointer(int x, int y);

}  // namespace orvex::test
