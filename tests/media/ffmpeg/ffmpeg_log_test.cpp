/*
 * Tests the path from ffmpeg's raw output to the log and to a stated reason for its end. Bytes are
 * split into lines, a line is given a level and has the stream key masked, and failure lines are
 * told apart from notices to explain why the process ended. The last test runs the log thread over
 * a pipe, which it reads until the write end closes.
 */
#include "media/ffmpeg/ffmpeg_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "platform/sys/child_process.hpp"
#include "support/log_capture.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// The level hangs on the word "Error" or "error" alone: a line with just "Connection refused"
// stays at debug. Keys of 11 and of 4 bytes both turn into four asterisks, so the mask does not
// show the length.
TEST(FfmpegLogLine, LevelFromCaseSensitiveErrorAndTheKeyMasked) {
  struct Case {
    std::string line;
    log::Level level;
    std::string message;
  } cases[] = {
      {"Error opening output file", log::Level::warn, "[ffmpeg] Error opening output file"},
      {"tcp: some error here", log::Level::warn, "[ffmpeg] tcp: some error here"},
      {"ERROR in upper case only", log::Level::debug, "[ffmpeg] ERROR in upper case only"},
      {"Stream #0:0: Video: rawvideo", log::Level::debug, "[ffmpeg] Stream #0:0: Video: rawvideo"},
      {"rtmp://127.0.0.1:1/app/live_KEY123: Connection refused", log::Level::debug,
       "[ffmpeg] rtmp://127.0.0.1:1/app/****: Connection refused"},
      {"bad \xff byte", log::Level::debug, "[ffmpeg] bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto got = ffmpeg_log_line(c.line, "live_KEY123");
    EXPECT_EQ(got.level, c.level) << c.line;
    EXPECT_EQ(got.message, c.message);
  }
  EXPECT_EQ(ffmpeg_log_line("no key known", "").message, "[ffmpeg] no key known");
  // A key with bytes that are not UTF-8 is masked before they are replaced.
  EXPECT_EQ(ffmpeg_log_line("rtmp://h/app/k\xffy\x01: refused", "k\xffy\x01").message,
            "[ffmpeg] rtmp://h/app/****: refused");
}

// Notices, progress and stream descriptions leave the cause empty. A specific failure outlasts the
// general "Conversion failed!" that follows it, yet that line serves when it is all there is. In
// the disk-full case the later line logged as an error replaces the earlier failure, and the queue
// notice after it changes nothing.
TEST(FfmpegEndCause, OnlyAFailureStandsAsTheCause) {
  struct Case {
    std::vector<std::pair<std::string, bool>> lines;  // bare line, logged as an error
    std::string why;
  } cases[] = {
      {{}, ""},
      {{{"Thread message queue blocking; consider raising the thread_queue_size option (current value: 8)", false}},
       ""},
      // What a killed ffmpeg last printed: notices and the description of its streams.
      {{{"Input #0, nut, from 'pipe:':", false},
        {"Guessed Channel Layout for Input Stream #1.0 : stereo", false},
        {"[s16le @ 0x1] Estimating duration from bitrate, this may be inaccurate", false},
        {"      encoder         : Lavc59.37.100 rawvideo", false},
        {"frame=  120 fps= 30 q=-0.0 size=N/A time=00:00:04.00 bitrate=N/A speed=1x", false},
        {"[mp4 @ 0x1] Non-monotonous DTS in output stream 0:0; previous: 1, current: 0", false},
        {"Past duration 0.999992 too large", false},
        {"*** 3 dup!", false}},
       ""},
      {{{"[tcp @ 0x1] Connection to tcp://127.0.0.1:1 failed: Connection refused", false},
        {"Conversion failed!", false},
        {"    Last message repeated 1 times", false}},
       "[tcp @ 0x1] Connection to tcp://127.0.0.1:1 failed: Connection refused"},
      {{{"Conversion failed!", false}, {"    Last message repeated 1 times", false}}, "Conversion failed!"},
      {{{"av_interleaved_write_frame(): No space left on device", false},
        {"Error writing trailer of out.mkv: No space left on device", true},
        {"Thread message queue blocking; consider raising the thread_queue_size option (current value: 8)", false}},
       "Error writing trailer of out.mkv: No space left on device"},
      {{{"pipe:3: Invalid data found when processing input", false}, {"Input #1, s16le, from 'pipe:3':", false}},
       "pipe:3: Invalid data found when processing input"},
  };
  for (const auto& c : cases) {
    // A new object for each case, since it carries what it has noted from one line to the next.
    FfmpegEndCause cause;
    // The line is passed twice: with the prefix, the form why() gives back, and bare.
    for (const auto& [line, is_error] : c.lines) cause.note("[ffmpeg] " + line, line, is_error);
    // Without a failure the result is wholly empty, with no prefix left standing.
    EXPECT_EQ(cause.why(), c.why.empty() ? std::string() : "[ffmpeg] " + c.why) << c.lines.size();
  }
}

// With no failure line noted, the cause comes from the process itself: the signal that killed it
// or its exit status.
TEST(FfmpegEndCause, WithoutAFailureLineTheProcessSaysHowItEnded) {
  using platform::sys::ChildProcess;
  struct Case {
    std::vector<std::string> args;
    bool kill;
    std::string why;
  } cases[] = {
      {{"-c", "sleep 30"}, true, "ended by a signal (SIGKILL)"},
      {{"-c", "exit 3"}, false, "exited with status 3"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::start("sh", c.args);
    ASSERT_TRUE(child) << child.message();
    if (c.kill) {
      ASSERT_TRUE(child->kill());
    }
    FfmpegEndCause cause;
    // A stream description is not a failure, so it must leave the cause open for the process's end
    // to fill.
    cause.note("[ffmpeg]       encoder         : Lavc59.37.100 rawvideo", "      encoder         : Lavc59.37.100 rawvideo",
               false);
    // Only the id is handed over, and the child running "exit 3" may not have ended yet. The call
    // has to learn the outcome without collecting it, or the wait() below would find no child.
    cause.process_ended(child->id(), 10s);
    EXPECT_EQ(cause.why(), c.why);
    // The child is still there for its owner to reap.
    auto status = child->wait();
    ASSERT_TRUE(status) << status.message();
    EXPECT_EQ(status->success(), false);
  }
  // A line that tells of the failure comes before how the process ended.
  auto child = ChildProcess::start("sh", {"-c", "exit 1"});
  ASSERT_TRUE(child);
  FfmpegEndCause cause;
  cause.note("[ffmpeg] Error opening output files: Connection refused", "Error opening output files: Connection refused",
             true);
  cause.process_ended(child->id(), 10s);
  EXPECT_EQ(cause.why(), "[ffmpeg] Error opening output files: Connection refused");
  (void)child->wait();
}

TEST(LineSplitter, LinesEndAtLineFeedsWhateverTheReadsLookLike) {
  // The 32 is the number of bytes held before text without a line feed is cut at a carriage
  // return.
  LineSplitter lines(32);
  // The carriage return before the line feed is dropped with it, while "sec" is held back until
  // its line ends.
  lines.feed("first\r\nsec");
  EXPECT_EQ(lines.next(), "first");
  EXPECT_EQ(lines.next(), std::nullopt);
  // Completes "second", then gives an empty line, which differs from nullopt, the sign that no
  // whole line is ready. The carriage return inside the third line stays, as the text is within
  // the limit.
  lines.feed("ond\n\nthird\rstill third\n");
  EXPECT_EQ(lines.next(), "second");
  EXPECT_EQ(lines.next(), "");
  EXPECT_EQ(lines.next(), "third\rstill third");
  EXPECT_EQ(lines.next(), std::nullopt);
  // Progress updates ended by carriage returns alone do not pile up without end.
  lines.feed("frame=  1 fps=0\rframe=  2 fps=0\rframe=  3 f");
  EXPECT_EQ(lines.next(), "frame=  1 fps=0\rframe=  2 fps=0");
  lines.feed("ps=0\n");
  EXPECT_EQ(lines.next(), "frame=  3 fps=0");
  lines.feed("tail");
  // Unfinished text is withheld by next(); rest() hands it over once, for use when the stream has
  // ended.
  EXPECT_EQ(lines.next(), std::nullopt);
  EXPECT_EQ(lines.rest(), "tail");
  EXPECT_EQ(lines.rest(), std::nullopt);
}

TEST(FfmpegLogThread, LogsWarningsWithTheKeyMaskedAndEndsWithTheStream) {
  // Optional, so that the capture can be ended before the checks run.
  std::optional<test::LogCapture> captured;
  captured.emplace();
  int fds[2];
  // Close-on-exec keeps the write end out of any program started meanwhile; a copy held there
  // would stop the reader from seeing the end of the stream.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  platform::sys::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The lambda is mutable because the descriptor it owns is moved on into the thread function.
  auto done = std::async(std::launch::async, [fd = std::move(read_end)]() mutable {
    ffmpeg_log_thread(std::move(fd), "sk_live_42");
  });
  std::string text =
      "[tcp @ 0x1] Connection to tcp://127.0.0.1:1 failed: Connection refused\r\n"
      "[out#0/flv @ 0x2] Error opening output rtmp://127.0.0.1:1/app/sk_live_42: Connection refused\n"
      "Error opening output files: Connection refused";
  ASSERT_EQ(write(write_end.get(), text.data(), text.size()), ssize_t(text.size()));
  // Closes the only write end, which the reader sees as the end of the stream. The last line has
  // no line feed, so it reaches the log only if the remainder is taken then.
  write_end.reset();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // A copy, taken before the capture is destroyed.
  const auto lines = captured->lines();
  captured.reset();

  ASSERT_EQ(lines.size(), 2u);  // the debug line is below the default level
  EXPECT_NE(lines[0].find(" WARN orvex::media::pipeline: [ffmpeg] [out#0/flv @ 0x2] Error opening output "
                                   "rtmp://127.0.0.1:1/app/****: Connection refused"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[ffmpeg] Error opening output files: Connection refused"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("sk_live_42"), std::string::npos);
}

}  // namespace
}  // namespace orvex
