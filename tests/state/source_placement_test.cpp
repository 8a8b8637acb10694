#include "state/source_placement.hpp"

#include <gtest/gtest.h>

using namespace orvex;

TEST(SourcePlacement, APictureKeepsItsAspectAsLargeAsFitsCentredOnTheCanvas) {
  struct Case {
    std::uint32_t w, h, cw, ch;
    float x, y, width, height;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 0, 0, 1, 1},            // the canvas's own shape fills it
      {640, 360, 1920, 1080, 0, 0, 1, 1},              // smaller, same shape: filled too
      {640, 480, 1920, 1080, 0.125f, 0, 0.75f, 1},     // 4:3 on 16:9: full height
      {1000, 200, 1920, 1080, 0, 0.322222f, 1, 0.355556f},  // a wide strip: full width
      {1080, 1920, 1280, 720, 0.341797f, 0, 0.316406f, 1},  // portrait
      {0, 480, 1920, 1080, 0, 0, 1, 1},                // unknown size: the whole canvas
      {640, 480, 1920, 0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const Transform t = fitted_placement(c.w, c.h, c.cw, c.ch);
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(c.cw) + "x" +
                             std::to_string(c.ch);
    EXPECT_NEAR(t.x, c.x, 1e-5) << what;
    EXPECT_NEAR(t.y, c.y, 1e-5) << what;
    EXPECT_NEAR(t.width, c.width, 1e-5) << what;
    EXPECT_NEAR(t.height, c.height, 1e-5) << what;
    EXPECT_EQ(t.rotation, 0) << what;
    EXPECT_EQ(t.opacity, 1) << what;
  }
}
