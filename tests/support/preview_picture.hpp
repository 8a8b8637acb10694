// A preview JPEG decoded to RGB, for tests that check its pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvex::test {

struct Rgb {
  int r, g, b;
};

struct Picture {
  int width = 0, height = 0;  // 0 x 0 when the JPEG could not be decoded
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Picture decode_jpeg(const std::vector<std::uint8_t>& jpeg);

// Each channel within `tolerance` of the wanted one (JPEG blurs colours).
inline bool near(Rgb got, Rgb want, int tolerance = 40) {
  return std::abs(got.r - want.r) < tolerance && std::abs(got.g - want.g) < tolerance &&
         std::abs(got.b - want.b) < tolerance;
}

}  // namespace orvex::test
