/*
 * Feeds key=value progress text to FfmpegProgressParser and checks the blocks it returns. A
 * progress line closes a block, and its value, continue or end, decides whether ended is set. The
 * parser keeps unfinished text between feed calls, so one parser must see a run's pieces in order;
 * apply_progress then copies a block's counts into StreamStats.
 */
#include "media/ffmpeg_progress.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace orvex {
namespace {

// The first block ends its lines with LF and the second with CRLF, so a carriage return left on a
// value would spoil the second block's numbers.
const char* kTwoBlocks =
    "frame=30\nfps=29.97\nstream_0_0_q=28.0\nbitrate=N/A\ntotal_size=N/A\nout_time_us=-9223372036854775807\n"
    "dup_frames=0\ndrop_frames=0\nspeed=N/A\nprogress=continue\n"
    "frame=61\r\nfps=30.00\r\nbitrate=5980.4kbits/s\r\ntotal_size=1523000\r\nout_time_us=2033333\r\n"
    "dup_frames=1\r\ndrop_frames=3\r\nspeed=1.01x\r\nprogress=end\r\n";

TEST(FfmpegProgress, ParsesBlocksWhateverThePieceSize) {
  // Piece size 1 splits keys, numbers and CRLF pairs, 7 cuts at shifting places, and 1000 exceeds
  // the text and delivers both blocks in one call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    FfmpegProgressParser parser;
    std::vector<FfmpegProgress> blocks;
    std::string_view text = kTwoBlocks;
    for (std::size_t at = 0; at < text.size(); at += piece)
      for (auto& b : parser.feed(text.substr(at, piece))) blocks.push_back(b);
    ASSERT_EQ(blocks.size(), 2u) << piece;
    EXPECT_EQ(blocks[0].frame, 30u);
    EXPECT_EQ(blocks[0].fps, 29.97);
    EXPECT_EQ(blocks[0].bitrate_kbps, std::nullopt);
    EXPECT_EQ(blocks[0].total_size, std::nullopt);
    EXPECT_EQ(blocks[0].speed, std::nullopt);
    EXPECT_FALSE(blocks[0].ended);
    EXPECT_EQ(blocks[1].frame, 61u);
    EXPECT_EQ(blocks[1].bitrate_kbps, 5980.4);
    EXPECT_EQ(blocks[1].total_size, 1523000u);
    EXPECT_EQ(blocks[1].out_time_us, 2033333);
    EXPECT_EQ(blocks[1].dup_frames, 1u);
    EXPECT_EQ(blocks[1].drop_frames, 3u);
    EXPECT_EQ(blocks[1].speed, 1.01);
    EXPECT_TRUE(blocks[1].ended);
  }
}

TEST(FfmpegProgress, IgnoresJunkAndFillsStreamStats) {
  FfmpegProgressParser parser;
  // The unreadable frame=abc does not block the later frame=12, and the negative count leaves
  // drop_frames at 0.
  auto blocks = parser.feed("garbage line\nframe=abc\nframe=12\ndrop_frames=-1\nprogress=continue\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].frame, 12u);
  EXPECT_EQ(blocks[0].drop_frames, 0u);
  StreamStats stats;
  // The parsed count was 0, so a non-zero one is needed to show that it gets copied.
  blocks[0].drop_frames = 2;
  apply_progress(blocks[0], stats);
  EXPECT_EQ(stats.frames_sent.load(), 12u);
  EXPECT_EQ(stats.dropped_frames.load(), 2u);
}

TEST(FfmpegProgress, ReadsARealFfmpegRun) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  std::string out;
  int rc = test::run({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc=size=160x120:rate=25", "-t", "2", "-f", "null", "-", "-progress", "pipe:1"},
                     &out);
  ASSERT_EQ(rc, 0) << out;
  FfmpegProgressParser parser;
  auto blocks = parser.feed(out);
  ASSERT_FALSE(blocks.empty());
  EXPECT_TRUE(blocks.back().ended);
  // 25 frames a second for 2 s make 50 frames and 2,000,000 microseconds.
  EXPECT_EQ(blocks.back().frame, 50u);
  EXPECT_EQ(blocks.back().out_time_us, 2000000);
}

}  // namespace
}  // namespace orvex
