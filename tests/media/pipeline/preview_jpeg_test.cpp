/*
 * Checks the preview encoder's JPEG output and the thread that turns raw frames from a pipe into
 * such images. The encoder test looks at the bytes twice: through TurboJPEG for size and chroma,
 * then by walking the marker segments. The thread tests feed a real pipe from a second thread, and
 * the counter and channel are read only after the write end has closed and the reader has
 * finished.
 */
#include "media/pipeline/preview_jpeg.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace orvex {
namespace {

using namespace std::chrono_literals;

struct JpegInfo {
  int width = 0, height = 0, subsampling = -1;
};

JpegInfo inspect(const PreviewJpeg& jpeg) {
  JpegInfo info;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  // A header that cannot be read gives 0x0 with subsampling -1, so the caller's expectations fail
  // instead of seeing half-filled values.
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &info.width, &info.height, &info.subsampling, &colorspace) != 0)
    info = {};
  tjDestroy(h);
  return info;
}

// The bytes of the first segment with `marker` (after its length field).
std::vector<std::uint8_t> segment(const PreviewJpeg& jpeg, std::uint8_t marker) {
  // Starts after the two-byte start-of-image marker. A segment's length counts its own two bytes
  // but not the marker: with a length of 16 at offset 2, the payload is bytes 6 to 19 and the next
  // marker is at 20.
  for (std::size_t i = 2; i + 4 <= jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    std::uint8_t m = jpeg[i + 1];
    std::size_t len = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (m == marker) return {jpeg.begin() + i + 4, jpeg.begin() + i + 2 + len};
    // Entropy-coded data follows the scan header without a length, so the walk cannot go on past
    // it.
    if (m == 0xDA) break;
    i += 2 + len;
  }
  return {};
}

std::vector<std::uint8_t> test_picture() {
  std::vector<std::uint8_t> rgb(kPreviewFrameBytes);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  return rgb;
}

TEST(PreviewJpegEncoder, WritesBaselineJfifFullChromaAtQualityEighty) {
  PreviewJpegEncoder encoder;
  auto jpeg = encoder.encode(test_picture().data(), kPreviewWidth, kPreviewHeight);
  ASSERT_TRUE(jpeg) << jpeg.message();
  auto info = inspect(*jpeg);
  EXPECT_EQ(info.width, 480);
  EXPECT_EQ(info.height, 270);
  EXPECT_EQ(info.subsampling, TJSAMP_444);

  auto jfif = segment(*jpeg, 0xE0);
  ASSERT_GE(jfif.size(), 12u);
  EXPECT_EQ(std::string(jfif.begin(), jfif.begin() + 5), std::string("JFIF\0", 5));
  EXPECT_EQ(jfif[7], 0);                         // no density unit
  EXPECT_EQ((jfif[8] << 8) | jfif[9], 1);        // 1:1
  EXPECT_EQ((jfif[10] << 8) | jfif[11], 1);
  EXPECT_FALSE(segment(*jpeg, 0xC0).empty());    // baseline frame
  EXPECT_TRUE(segment(*jpeg, 0xC2).empty());     // not progressive

  // The luminance table: its first natural row sits at zig-zag positions 0 1 5 6 14 15 27 28.
  auto dqt = segment(*jpeg, 0xDB);
  // One byte of precision and table number, then 64 entries.
  ASSERT_GE(dqt.size(), 65u);
  EXPECT_EQ(dqt[0], 0);  // 8-bit table 0
  const int zigzag_row0[] = {0, 1, 5, 6, 14, 15, 27, 28};
  std::vector<int> row;
  for (int z : zigzag_row0) row.push_back(dqt[1 + z]);
  // Quality 80 scales the standard luminance table by 200 - 2 * 80 = 40 percent, rounded: 16 gives
  // (16 * 40 + 50) / 100 = 6, and 61 gives 24.
  EXPECT_EQ(row, (std::vector<int>{6, 4, 4, 6, 10, 16, 20, 24}));
}

struct PipeEnds {
  platform::sys::UniqueFd read, write;
};
PipeEnds make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {platform::sys::UniqueFd(fds[0]), platform::sys::UniqueFd(fds[1])};
}

void write_frames(int fd, int count, std::size_t extra = 0) {
  auto picture = test_picture();
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(write(fd, picture.data(), picture.size()), ssize_t(picture.size()));
  }
  if (extra) {
    ASSERT_EQ(write(fd, picture.data(), extra), ssize_t(extra));
  }
}

TEST(PreviewJpegThread, CountsEveryFrameAndDropsImagesThePageHasNotTaken) {
  auto [tx, rx] = make_preview_channel();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ends = make_pipe();
  auto outlet = std::make_shared<PreviewOutlet>();
  outlet->attach(tx);
  auto done = std::async(std::launch::async, preview_jpeg_thread, counter,
                         std::shared_ptr<const PreviewOutlet>(std::move(outlet)), kPreviewFrameBytes,
                         std::move(ends.read), RunTurn{});
  // The outlet was moved into the call, so dropping this sender leaves the test holding none;
  // otherwise the channel could not report closed at the end.
  tx.reset();
  // The closure owns the write end, which closes when the writer is done and gives the reader its
  // end of file, 1000 bytes into a fourth frame.
  std::thread writer([fd = std::move(ends.write)] { write_frames(fd.get(), 3, 1000); });
  writer.join();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Three whole frames, the partial one not counted.
  EXPECT_EQ(counter->load(), 3u);
  // One place: the first image waits, the later ones were dropped.
  auto first = rx.try_recv();
  ASSERT_EQ(first.status, RecvStatus::value);
  EXPECT_EQ(inspect(*first.value).width, 480);
  // The thread has ended and released the last sender: closed, nothing queued.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(PreviewJpegThread, WithoutAChannelFramesAreStillReadAndCounted) {
  // Starting at 5 shows that the thread adds to the counter and does not overwrite it: 5 + 4 = 9.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  auto ends = make_pipe();
  auto done = std::async(std::launch::async, preview_jpeg_thread, counter, std::make_shared<const PreviewOutlet>(),
                         kPreviewFrameBytes, std::move(ends.read), RunTurn{});
  std::thread writer([fd = std::move(ends.write)] { write_frames(fd.get(), 4); });
  writer.join();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counter->load(), 9u);
}

}  // namespace
}  // namespace orvex
