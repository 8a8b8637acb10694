/*
 * Tests which ffmpeg is picked from a list of candidate paths and how a codec name is looked up in
 * what ffmpeg prints. Small shell scripts written to a temporary folder stand in for ffmpeg, so
 * path and output are under the test's control. One test asks the real program instead, behind a
 * skip guard.
 */
#include "media/ffmpeg/ffmpeg_location.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/support.hpp"
#include "support/live_ffmpeg.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// The unnamed stream closes at the end of its statement, so the script is complete before its mode
// changes or anything runs it.
void write_script(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

TEST(FindFfmpeg, TakesTheFirstExecutableRegularFileElseTheBareName) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  // Exists and is a regular file, but has no execute bit, so the lookup must pass it over.
  write_script(dir.path() / "not-executable", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  write_script(dir.path() / "ffmpeg-a", "exit 0");
  write_script(dir.path() / "ffmpeg-b", "exit 0");
  // The expected result is the link's own path, not that of its target.
  fs::create_symlink(dir.path() / "ffmpeg-b", dir.path() / "link-to-b");
  auto p = [&](const char* name) { return (dir.path() / name).string(); };
  // The candidates are string views into these strings, which must therefore outlive the cases.
  std::string missing = p("missing"), folder = p("folder"), plain = p("not-executable"), a = p("ffmpeg-a"),
              link = p("link-to-b");

  struct Case {
    std::vector<std::string_view> candidates;
    std::string expected;
  } cases[] = {
      {{}, "ffmpeg"},
      {{missing}, "ffmpeg"},
      // An empty folder at a candidate path no longer hides ffmpeg on the search path.
      {{folder}, "ffmpeg"},
      {{plain}, "ffmpeg"},
      {{folder, missing, a}, a},
      {{link, a}, link},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ffmpeg_among(c.candidates), c.expected);
}

TEST(FfmpegSupportsCodec, LooksForTheNameAnywhereInTheListing) {
  test::TempDir dir;
  auto fake = (dir.path() / "ffmpeg").string();
  // The listing goes to standard output, "noise" to standard error, and the status is 1: a match
  // counts despite the failing exit, and only standard output is searched.
  write_script(fake, "echo ' DEV.LS h264  H.264 / AVC (encoders: libx264 orvexenc_test )'\necho noise >&2\nexit 1");
  EXPECT_TRUE(ffmpeg_supports_codec(fake, "orvexenc_test"));
  EXPECT_TRUE(ffmpeg_supports_codec(fake, "AVC"));
  EXPECT_FALSE(ffmpeg_supports_codec(fake, "noise"));
  // A program that cannot be started counts as lacking the codec.
  EXPECT_FALSE(ffmpeg_supports_codec((dir.path() / "missing").string(), "h264"));
}

TEST(FfmpegSupportsCodec, RealFfmpegKnowsLibx264) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  EXPECT_TRUE(ffmpeg_supports_codec("ffmpeg", "libx264"));
  EXPECT_FALSE(ffmpeg_supports_codec("ffmpeg", "orvex_no_such_encoder"));
}

}  // namespace
}  // namespace orvex
