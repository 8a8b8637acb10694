/*
 * Checks how a JPEG becomes window pixels: decoded to the size of an area, scaled again for
 * another box, then laid under the black parts of a page. The pictures are made in memory with a
 * red and a blue half, so a pixel sampled on either side shows whether the content kept its place.
 * Pixels are 32-bit values with red in bits 16 to 23 and blue in the lowest byte. Since JPEG is
 * lossy, colours are compared with a tolerance.
 */
#include "platform/webview/window_picture.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

namespace orvex::platform::webview {
namespace {

// A JPEG of width x height: red on the left half, blue on the right.
std::vector<unsigned char> halves_jpeg(int width, int height) {
  // Starts zeroed, so green stays 0 without being written.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = x < width / 2 ? 255 : 0;
      p[2] = x < width / 2 ? 0 : 255;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. With `out` null the library allocates the buffer, so
  // it is copied and then given back with tjFree.
  tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Compares the three colour bytes and ignores the top one. Against red 255, a value of 215 still
// passes and 214 does not.
bool near(std::uint32_t pixel, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 40) return false;
  }
  return true;
}

constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff;

TEST(WindowPicture, AJpegIsDecodedAtTheAreasSizeWithItsPictureInPlace) {
  const auto jpeg = halves_jpeg(480, 270);
  for (auto [width, height] : {std::pair{480, 270}, {900, 506}, {240, 135}, {1, 1}}) {
    auto picture = decode_window_picture(jpeg.data(), jpeg.size(), width, height);
    ASSERT_TRUE(picture.ok()) << picture.message();
    ASSERT_EQ(picture->width, width);
    ASSERT_EQ(picture->height, height);
    ASSERT_EQ(picture->pixels.size(), static_cast<std::size_t>(width) * height);
    // At 1x1 both sample points fall on the same pixel, so only the size is checked.
    if (width < 4) continue;
    const auto at = [&](int x, int y) { return picture->pixels[static_cast<std::size_t>(y) * width + x]; };
    EXPECT_TRUE(near(at(width / 4, height / 2), kRed)) << width << " " << std::hex << at(width / 4, height / 2);
    EXPECT_TRUE(near(at(width * 3 / 4, height - 1), kBlue)) << width << " " << std::hex << at(width * 3 / 4, height - 1);
  }
}

TEST(WindowPicture, WhatIsNoJpegOrNoRoomIsRefused) {
  const auto jpeg = halves_jpeg(64, 36);
  const std::vector<unsigned char> garbage = {0xff, 0xd8, 0x00, 0x01, 0x02};
  EXPECT_FALSE(decode_window_picture(garbage.data(), garbage.size(), 64, 36).ok());
  EXPECT_FALSE(decode_window_picture(jpeg.data(), jpeg.size() / 3, 64, 36).ok()) << "a cut picture";
  EXPECT_FALSE(decode_window_picture(nullptr, 0, 64, 36).ok());
  EXPECT_FALSE(decode_window_picture(jpeg.data(), jpeg.size(), 0, 36).ok());
  EXPECT_FALSE(decode_window_picture(jpeg.data(), jpeg.size(), 64, 100000).ok());
  // A 4x4 picture needs 16 pixels and gets 15.
  EXPECT_FALSE(scale_window_picture(WindowPicture{4, 4, std::vector<std::uint32_t>(15)}, 8, 8).ok())
      << "fewer pixels than its size";
}

// A picture shown again in a box of another size keeps its content in place.
TEST(WindowPicture, AShownPictureScaledToANewBoxKeepsItsHalves) {
  const auto jpeg = halves_jpeg(480, 270);
  auto shown = decode_window_picture(jpeg.data(), jpeg.size(), 900, 506);
  ASSERT_TRUE(shown.ok());
  auto smaller = scale_window_picture(*shown, 700, 394);
  ASSERT_TRUE(smaller.ok()) << smaller.message();
  ASSERT_EQ(smaller->pixels.size(), 700u * 394u);
  // Row 200, column 100; the halves meet at column 350 of 700, so column 600 below is well inside
  // the blue.
  EXPECT_TRUE(near(smaller->pixels[200 * 700 + 100], kRed));
  EXPECT_TRUE(near(smaller->pixels[200 * 700 + 600], kBlue));
}

// Only pure black of the page lets the picture through, whatever its unused byte holds.
TEST(WindowPicture, ThePictureShowsWhereThePageIsBlackAndThePageElsewhere) {
  WindowPicture picture{3, 2, {0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666}};
  // A page row of four pixels, of which the picture covers the first three.
  std::vector<std::uint32_t> page = {0x000000, 0xff000000, 0x000001, 0xabcdef,
                                     0x0a0c0a, 0x000000,   0xffffff, 0x000000};
  // The 4 is the page's row length in pixels, not the picture's width. Page entry 5 is row 1,
  // column 1, and so takes picture entry 1 * 3 + 1 = 4, 0x555555; entry 7 is black too but lies in
  // column 3, beyond the picture, and stays.
  key_picture_under_page(picture, page.data(), 4);
  EXPECT_EQ(page, (std::vector<std::uint32_t>{0x111111, 0x222222, 0x000001, 0xabcdef,
                                              0x0a0c0a, 0x555555, 0xffffff, 0x000000}));
}

}  // namespace
}  // namespace orvex::platform::webview
