// The preamble of the tests that run ffmpeg: a write to a pipe whose reader
// has gone fails with EPIPE instead of ending the test program, and the test
// is skipped with "ffmpeg not installed" when ffmpeg (and ffprobe, for the
// tests that read their output back with it) is not on the search path.
//   ORVEX_SKIP_WITHOUT_FFMPEG();                            // ffmpeg
//   ORVEX_SKIP_WITHOUT_FFMPEG(test::FfmpegUse::with_ffprobe);  // and ffprobe
// In a test's body or its fixture's SetUp.
#pragma once

#include <gtest/gtest.h>

namespace orvex::test {

enum class FfmpegUse { alone, with_ffprobe };

// Ignores SIGPIPE; whether the programs the test runs are installed.
bool ready_for_ffmpeg(FfmpegUse use = FfmpegUse::alone);

}  // namespace orvex::test

#define ORVEX_SKIP_WITHOUT_FFMPEG(...) \
  if (!::orvex::test::ready_for_ffmpeg(__VA_ARGS__)) GTEST_SKIP() << "ffmpeg not installed"
