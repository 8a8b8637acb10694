// Capture runtime selection over starters of the test's own.
#include "media/capture/capture_runtime.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace orvex {
namespace {

// What the starters below were asked, in order.
std::vector<std::string> g_calls;
// What available() answers next. Being a Result, it can script a yes, a no, or a query that
// failed.
Result<bool> g_direct_available = true;

// A handle with no thread behind it, which is enough for a starter's success. The sending end goes
// away on return, so no frame can arrive through it.
CaptureHandle idle_handle() {
  auto [tx, rx] = make_frame_channel();
  return CaptureHandle::without_worker(std::move(rx));
}

Result<CaptureHandle> direct(const SceneSource&) {
  g_calls.push_back("direct");
  return idle_handle();
}
// Notes the same "direct" as the working starter, so the call list proves the direct capture was
// tried before its error came back.
Result<CaptureHandle> direct_failing(const SceneSource&) {
  g_calls.push_back("direct");
  return fail("target gone");
}
Result<CaptureHandle> compat(const SceneSource&) {
  g_calls.push_back("compat");
  return idle_handle();
}
// Noted like a start, so a test can tell whether the availability was asked for at all, and that
// it was asked first.
Result<bool> available() {
  g_calls.push_back("query");
  return g_direct_available;
}
// Puts the hint's width into the note: a hint of 1280 x 720 gives "camera 1280", no hint gives
// "camera".
Result<CaptureHandle> camera(const SceneSource&, const CaptureSizeHint& hint) {
  g_calls.push_back(hint ? "camera " + std::to_string(hint->first) : "camera");
  return idle_handle();
}

// The name "Desk" turns up again in the expected fallback warning.
SceneSource source(SourceKind kind, JsonValue config) {
  SceneSource s;
  s.name = "Desk";
  s.kind = kind;
  s.config = std::move(config);
  return s;
}

class CaptureRuntimeTest : public ::testing::Test {
 protected:
  // The starters are plain functions and share these globals, which outlive a test, so each test
  // has to begin with them reset.
  void SetUp() override {
    g_calls.clear();
    g_direct_available = true;
  }
  CaptureStarters starters{&direct, &compat, &available, &camera};
};

TEST_F(CaptureRuntimeTest, TheRuntimeTextPicksTheBackEnd) {
  struct Case {
    JsonValue config;
    std::vector<std::string> calls;
  };
  // A runtime named in the config starts its back end without a "query"; automatic selection,
  // asked for or by default, queries first. Case does not matter, and a captureRuntime that is not
  // text, such as 5, is passed over in favour of runtime.
  const std::vector<Case> cases = {
      {{{"captureRuntime", "WGC"}}, {"direct"}},
      {{{"captureRuntime", "Compat"}}, {"compat"}},
      {{{"runtime", "grabkit"}}, {"compat"}},
      {{{"runtime", "GRABKIT"}}, {"compat"}},  // the library's name, as the compatibility runtime
      {{{"captureRuntime", "windows-graphics-capture"}}, {"direct"}},
      {{{"captureRuntime", 5}, {"runtime", "wgc"}}, {"direct"}},
      {JsonValue(), {"query", "direct"}},
      {JsonValue::array(), {"query", "direct"}},
      {{{"runtime", "AUTO"}}, {"query", "direct"}},
  };
  for (const auto& c : cases) {
    // One test runs every case, so notes from the case before have to go.
    g_calls.clear();
    auto started = start_capture_runtime(source(SourceKind::window, c.config), std::nullopt, starters);
    EXPECT_TRUE(started) << c.config.dump() << ": " << started.message();
    EXPECT_EQ(g_calls, c.calls) << c.config.dump();
  }
}

TEST_F(CaptureRuntimeTest, UnknownRuntimesAndKindsAreRefusedBeforeAnythingStarts) {
  // The text is not trimmed: with a leading blank ' wgc' is refused, and the message quotes it
  // with the blank.
  const std::string runtime_error =
      "Unsupported X11 capture runtime ' wgc'. Use 'auto', 'compatibility', or 'wgc'.";
  EXPECT_EQ(start_capture_runtime(source(SourceKind::screen, {{"captureRuntime", " wgc"}}), {}, starters).message(),
            runtime_error);
  EXPECT_EQ(start_capture_runtime(source(SourceKind::camera, {{"runtime", "turbo"}}), {}, starters).message(),
            "Unsupported X11 capture runtime 'turbo'. Use 'auto', 'compatibility', or 'wgc'.");
  // Both the runtime and the kind are wrong here, and the error is about the runtime: it is
  // checked before the kind. With the valid "wgc" below, the kind is what gets refused.
  EXPECT_EQ(start_capture_runtime(source(SourceKind::image, {{"runtime", "foo"}}), {}, starters).message(),
            "Unsupported X11 capture runtime 'foo'. Use 'auto', 'compatibility', or 'wgc'.");
  EXPECT_EQ(start_capture_runtime(source(SourceKind::image, {{"runtime", "wgc"}}), {}, starters).message(),
            "X11 capture backend does not support Image sources.");
  EXPECT_EQ(start_capture_runtime(source(SourceKind::audio_input, {}), {}, starters).message(),
            "X11 capture backend does not support AudioInput sources.");
  // Not even the availability query may have run for a refused source.
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(CaptureRuntimeTest, AutoFallsBackOnlyWhenTheDirectCaptureIsMissing) {
  test::LogCapture logs;
  // The query works and answers no, which gives the warning that names the source.
  g_direct_available = false;
  ASSERT_TRUE(start_capture_runtime(source(SourceKind::game, {}), {}, starters));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"query", "compat"}));
  EXPECT_EQ(logs.matching("X11 direct capture unavailable for 'Desk' — falling back to compatibility (grabkit) "
                          "capture.")
                .size(),
            1u);

  g_calls.clear();
  // The query itself fails. The fallback is the same, but the warning carries the query's error in
  // place of the source's name.
  g_direct_available = fail("Failed to query X11 capture availability: no display");
  ASSERT_TRUE(start_capture_runtime(source(SourceKind::screen, {}), {}, starters));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"query", "compat"}));
  EXPECT_EQ(logs.matching("X11 capture availability check failed (Failed to query X11 capture availability: no "
                          "display) — falling back to compatibility capture.")
                .size(),
            1u);

  // Available but failing: its error, no fallback.
  g_calls.clear();
  g_direct_available = true;
  // The same starters except for a direct capture that fails. "compat" must not appear among the
  // calls, or a real error would be hidden by a fallback.
  CaptureStarters failing{&direct_failing, &compat, &available, &camera};
  EXPECT_EQ(start_capture_runtime(source(SourceKind::screen, {}), {}, failing).message(), "target gone");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"query", "direct"}));
}

TEST_F(CaptureRuntimeTest, CamerasGoToTheCameraStarterWithTheSizeHint) {
  // The runtime only has to be a known one for a camera: "wgc" leads to neither a query nor the
  // direct starter.
  ASSERT_TRUE(start_capture_runtime(source(SourceKind::camera, {{"runtime", "wgc"}}), std::make_pair(1280u, 720u),
                                    starters));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"camera 1280"}));
}

// The system's own camera start over V4L2: this machine has no camera, so the
// start itself fails, naming where cameras are found on Linux.
TEST_F(CaptureRuntimeTest, ACameraThatDoesNotOpenIsTheStartsError) {
  // No starters are passed, so the defaults are used. The index from the config comes back in the
  // error as Index(7).
  auto handle = start_capture_runtime(source(SourceKind::camera, {{"index", 7}}), {});
  ASSERT_FALSE(handle);
  EXPECT_TRUE(handle.message().starts_with("Camera::new failed for Index(7): ")) << handle.message();
  EXPECT_NE(handle.message().find("v4l2-ctl --list-devices"), std::string::npos) << handle.message();
}

}  // namespace
}  // namespace orvex
