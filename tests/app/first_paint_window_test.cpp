// The studio window paints before the slow start-up probes end: the live
// encoder's test encodes are held by a stand-in ffmpeg until the test lets
// them go, so the page can only have painted while they were still running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/eventually.hpp"
#include "support/support.hpp"
#include "support/window_probe.hpp"
#include "support/xvfb.hpp"
#include "support/live_ffmpeg.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvex::test::Probe;

std::string output_dir() {
  std::string dir = std::string(ORVEX_TEST_BIN_DIR) + "/../test-output/first_paint_window";
  fs::create_directories(dir);
  return dir;
}

// An ffmpeg whose test encodes (to the null output) wait for `release` to
// exist and note themselves in `encodes`; libx264 is the one that works.
// Everything else goes to the real ffmpeg.
void write_held_ffmpeg(const fs::path& bin, const fs::path& encodes, const fs::path& release) {
  const fs::path script = bin / "ffmpeg";
  orvex::test::write_file(script, "#!/bin/sh\n"
                                  "case \" $* \" in\n"
                                  "  *\" -f null \"*)\n"
                                  "    echo \"$*\" >> '" + encodes.string() + "'\n"
                                  "    while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                                  "    case \" $* \" in *\" libx264 \"*) exit 0;; esac\n"
                                  "    exit 1;;\n"
                                  "esac\n"
                                  "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
}

TEST(FirstPaintWindow, ThePagePaintsWhileTheEncoderTestsStillRunAndTheirAnswerArrivesLater) {
  ORVEX_SKIP_WITHOUT_FFMPEG();
  orvex::test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  orvex::test::PrivateProfile profile;
  orvex::test::TempDir appdata;
  orvex::test::TempDir bin;
  const fs::path encodes = appdata.path() / "encodes";
  const fs::path release = appdata.path() / "release";
  write_held_ffmpeg(bin.path(), encodes, release);
  orvex::test::ScopedEnv env("APPDATA", appdata.path().c_str());
  const std::string path = bin.path().string() + ":/usr/bin:/bin";
  orvex::test::ScopedEnv search("PATH", path.c_str());
  const std::string log = output_dir() + "/probe.err";

  Probe probe(log, true);
  ASSERT_TRUE(probe.ok());
  ASSERT_NE(probe.wait_line("loaded", 120s), "") << orvex::test::read_file(log);
  // Two animation frames: the page has put a picture on the screen.
  EXPECT_EQ(probe.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
                       "return 'painted'"),
            "\"painted\"");
  EXPECT_FALSE(fs::exists(release));
  // The probes began after that picture and are held now: nothing has chosen a codec yet.
  EXPECT_TRUE(orvex::test::eventually([&] { return fs::exists(encodes); }, 60s));
  auto chose_libx264 = [](const std::string& line) {
    return line.find("ScenePipeline: canvas=") != std::string::npos && line.find(" codec=libx264") != std::string::npos;
  };
  for (const auto& line : probe.lines_since(0)) EXPECT_FALSE(chose_libx264(line)) << line;

  orvex::test::write_file(release, "");
  // The answer arrives (in the log, on the probe's output) once the encodes end.
  bool chosen = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !chosen && std::chrono::steady_clock::now() < until;) {
    const std::string line = probe.wait_line("", 1s);
    chosen = chose_libx264(line);
  }
  EXPECT_TRUE(chosen);
  EXPECT_EQ(probe.eventually("document.getElementById('statusText').textContent", "\"Ready\"", 60s), "\"Ready\"");
  probe.send("close");
  EXPECT_EQ(probe.wait_line("exit "), "exit 0");
}

}  // namespace
