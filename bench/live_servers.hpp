// The servers a live benchmark runs against, started as the tests start them:
// the RTMP server on loopback and, for a benchmark that captures the screen,
// an X server of the canvas's size whose whole screen one window of a known
// colour ("back") covers. Stopped with the object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "support/rtmp_server.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

namespace orvex::bench {

// The screen a benchmark captures: its size and the colour covering it.
struct BenchScreen {
  int width = 1920;
  int height = 1080;
  std::uint32_t rgb = 0;
};

class LiveServers {
 public:
  // The RTMP server, then the screen's X server and window when asked for.
  explicit LiveServers(std::optional<BenchScreen> screen = std::nullopt) {
    if (!rtmp_.running() || !screen) return;
    xvfb_.emplace(screen->width, screen->height);
    if (xvfb_->ok())
      back_.emplace(test::TestWindowSpec{
          .x = 0, .y = 0, .width = screen->width, .height = screen->height, .rgb = screen->rgb, .title = "back"});
  }

  // Whether everything asked for started; if not, says what did not on `out`.
  bool ready(std::FILE* out) const {
    if (!rtmp_.running()) {
      std::fprintf(out, "nginx with the rtmp module is not available\n");
      return false;
    }
    if (xvfb_ && !xvfb_->ok()) {
      std::fprintf(out, "Xvfb did not start\n");
      return false;
    }
    return true;
  }

  const test::RtmpServer& rtmp() const { return rtmp_; }
  // Only with a screen asked for.
  const test::Xvfb& xvfb() const { return *xvfb_; }

 private:
  test::RtmpServer rtmp_;
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::TestWindow> back_;
};

}  // namespace orvex::bench
