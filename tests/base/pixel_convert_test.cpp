/*
 * Compares the pixel conversions with plain byte-by-byte loops written out in the tests. For each
 * count and both swap settings, random source bytes are converted and the whole buffer is
 * compared, including a guard byte behind the last pixel. Widened pixels are also packed again to
 * get the source back.
 */
#include "base/pixel_convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same bytes in each run, so a failure can be repeated.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Counts around the four and eight pixels a step, where each way stops, and odd tails.
constexpr std::size_t kCounts[] = {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 16, 17, 19, 1001};

TEST(PixelConvert, PackingToBgrKeepsEachPixelInPlaceAndDropsTheFourthByte) {
  for (bool swap : {false, true})
    for (std::size_t n : kCounts) {
      const Bytes src = random_bytes(n * 4, static_cast<unsigned>(n));
      // One byte past the end shows a write that goes too far.
      Bytes got(n * 3 + 1, 0xab), want(n * 3 + 1, 0xab);
      for (std::size_t i = 0; i < n; ++i) {
        // With swap, the bytes 10 20 30 40 become 30 20 10; without it, 10 20 30.
        want[i * 3] = src[i * 4 + (swap ? 2 : 0)];
        want[i * 3 + 1] = src[i * 4 + 1];
        want[i * 3 + 2] = src[i * 4 + (swap ? 0 : 2)];
      }
      pack_to_bgr(src.data(), got.data(), n, swap);
      EXPECT_EQ(got, want) << n << " pixels, swap " << swap;
    }
}

TEST(PixelConvert, WideningBgrGivesOpaquePixelsAndPackingItBackGivesTheSameBytes) {
  for (bool swap : {false, true})
    for (std::size_t n : kCounts) {
      const Bytes src = random_bytes(n * 3, static_cast<unsigned>(n) + 100);
      Bytes wide(n * 4 + 1, 0xab), want(n * 4 + 1, 0xab);
      for (std::size_t i = 0; i < n; ++i) {
        want[i * 4] = src[i * 3 + (swap ? 2 : 0)];
        want[i * 4 + 1] = src[i * 3 + 1];
        want[i * 4 + 2] = src[i * 3 + (swap ? 0 : 2)];
        want[i * 4 + 3] = 255;
      }
      widen_bgr(src.data(), wide.data(), n, swap);
      EXPECT_EQ(wide, want) << n << " pixels, swap " << swap;
      Bytes back(n * 3);
      // The same swap is applied a second time, which puts the first and third bytes back in their
      // places.
      pack_to_bgr(wide.data(), back.data(), n, swap);
      EXPECT_EQ(back, src) << n << " pixels, swap " << swap;
    }
}

}  // namespace
}  // namespace orvex
