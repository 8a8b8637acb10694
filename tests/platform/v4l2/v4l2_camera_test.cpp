// What of the V4L2 camera layer runs without a camera device: the row
// repacking of padded buffers and a device folder without cameras.
#include <gtest/gtest.h>

#include "platform/v4l2/camera_layer.hpp"
#include "platform/v4l2/v4l2_camera.hpp"
#include "support/support.hpp"

namespace orvex::camera {
namespace {

std::vector<std::uint8_t> padded(std::size_t rows, std::size_t packed, std::size_t stride) {
  std::vector<std::uint8_t> out(rows * stride, 0xee);  // 0xee marks padding
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < packed; ++i) out[r * stride + i] = static_cast<std::uint8_t>(r * 16 + i);
  return out;
}

TEST(V4l2Rows, PaddedRowsAreRepackedForEveryLayout) {
  struct Case {
    PixelFormat format;
    std::uint32_t width, height;
    std::size_t packed_row, rows;
  };
  const Case cases[] = {
      {PixelFormat::YUYV, 4, 3, 8, 3},
      {PixelFormat::GRAY, 6, 2, 6, 2},
      {PixelFormat::RAWBGR, 2, 2, 6, 2},
      {PixelFormat::NV12, 4, 4, 4, 6},  // four luma rows, two chroma rows
  };
  for (const Case& c : cases) {
    const std::size_t stride = c.packed_row + 5;
    const auto in = padded(c.rows, c.packed_row, stride);
    const auto out = repack_rows(in.data(), in.size(), c.format, c.width, c.height, static_cast<std::uint32_t>(stride));
    ASSERT_EQ(out.size(), c.rows * c.packed_row) << pixel_format_name(c.format);
    for (std::size_t r = 0; r < c.rows; ++r)
      for (std::size_t i = 0; i < c.packed_row; ++i)
        ASSERT_EQ(out[r * c.packed_row + i], static_cast<std::uint8_t>(r * 16 + i)) << pixel_format_name(c.format);
  }
}

TEST(V4l2Rows, PackedCompressedAndShortBuffersAreNotReadPastTheirEnd) {
  const std::vector<std::uint8_t> packed(16, 7);
  EXPECT_EQ(repack_rows(packed.data(), packed.size(), PixelFormat::YUYV, 4, 2, 8), packed);
  EXPECT_EQ(repack_rows(packed.data(), packed.size(), PixelFormat::MJPEG, 640, 480, 0), packed);
  // A padded buffer that ends inside its third row keeps the two whole rows.
  const auto cut = padded(3, 8, 12);
  const auto out = repack_rows(cut.data(), 12 * 2 + 4, PixelFormat::YUYV, 4, 3, 12);
  EXPECT_EQ(out.size(), 16u);
}

TEST(V4l2Layer, AFolderWithoutVideoNodesHasNoCameras) {
  test::TempDir dir;
  test::write_file(dir.path() / "videoX", "");
  auto devices = make_v4l2_camera_layer(dir.path())->video_capture_devices();
  ASSERT_TRUE(devices) << devices.message();
  EXPECT_TRUE(devices->empty());
  EXPECT_FALSE(V4l2Camera::open(dir.path() / "video0"));
}

}  // namespace
}  // namespace orvex::camera
