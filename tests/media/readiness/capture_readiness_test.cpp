/*
 * Checks how counts of capture targets and the answer to the capture support query become two
 * reports, one for screens and one for windows. Scripted sources feed check_capture_readiness
 * fixed targets and a fixed answer, so whole sentences can be compared; the last two tests use its
 * default sources against a virtual display and against a display name where no server is
 * expected. A report is ready when its kind of target was found, whatever the support query said.
 * The support sentence goes into the summary of a ready report and is the last blocker of one that
 * is not.
 */
#include "media/capture_readiness_check.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

const char* kAvailable = "Windows Graphics Capture API is available.";
const char* kUnavailable = "Windows Graphics Capture is not available (requires Windows 10 1903+).";

// Both callbacks keep copies, so the sources stay valid after this returns. Targets of one kind
// are identical, since the tests look at their number and kind.
ReadinessSources scripted(std::size_t displays, std::size_t windows, Result<bool> support) {
  std::vector<grabkit::CaptureTarget> targets;
  for (std::size_t i = 0; i < displays; ++i) targets.push_back({grabkit::TargetKind::Display, 1, "screen", 1});
  for (std::size_t i = 0; i < windows; ++i) targets.push_back({grabkit::TargetKind::Window, 2, "w", 2});
  return ReadinessSources{[targets] { return targets; }, [support] { return support; }};
}

TEST(CaptureReadiness, OneDisplayNoWindows) {
  auto [screen, window] = check_capture_readiness(scripted(1, 0, true));
  EXPECT_EQ(screen, (CaptureReadiness{true, false, true, 1, std::string("Screen capture ready. ") + kAvailable, {}}));
  EXPECT_FALSE(window.ready);
  EXPECT_FALSE(window.permission_required);
  EXPECT_TRUE(window.permission_granted);
  EXPECT_EQ(window.targets_detected, 0u);
  EXPECT_EQ(window.summary, "No capturable windows detected.");
  // The order matters: what was not found, what to do, the note on games, then the support
  // sentence.
  EXPECT_EQ(window.blockers,
            (std::vector<std::string>{"No windows were detected by the capture runtime.",
                                      "Open the window or game you want to capture before adding a source.",
                                      "Game capture uses the same target list. Windows Graphics Capture supports "
                                      "GPU-accelerated games.",
                                      kAvailable}));
}

TEST(CaptureReadiness, WindowsButNoDisplaysAndNoSupport) {
  auto [screen, window] = check_capture_readiness(scripted(0, 3, false));
  EXPECT_EQ(screen, (CaptureReadiness{false, false, true, 0, "No capturable displays detected.",
                                      {"No displays were detected by the capture runtime.",
                                       "Validate capture on a physical desktop session, not a minimized or remote "
                                       "desktop.",
                                       kUnavailable}}));
  // Three windows make this ready although support is false; the missing support is told in the
  // summary and adds no blocker.
  EXPECT_TRUE(window.ready);
  EXPECT_EQ(window.targets_detected, 3u);
  EXPECT_TRUE(window.blockers.empty());
  EXPECT_EQ(window.summary, std::string("Window/game capture ready. ") + kUnavailable +
                                " Game capture uses the same target list. Windows Graphics Capture supports "
                                "GPU-accelerated games.");
  auto [screen2, window2] = check_capture_readiness(scripted(2, 0, false));
  EXPECT_EQ(screen2.summary, std::string("Screen capture ready. ") + kUnavailable);
}

TEST(CaptureReadiness, AFailedQueryGoesIntoTheSentence) {
  Result<bool> failed = fail("Failed to query Windows Graphics Capture availability: no display");
  EXPECT_EQ(capture_support_sentence(failed),
            "Windows Graphics Capture availability check failed: Failed to query Windows Graphics Capture "
            "availability: no display");
  // Zero counts make both reports not ready, so the failure sentence must close both lists of
  // blockers.
  auto [screen, window] = capture_readiness_from(0, 0, failed);
  EXPECT_EQ(screen.blockers.back(), capture_support_sentence(failed));
  EXPECT_EQ(window.blockers.back(), capture_support_sentence(failed));
}

TEST(CaptureReadiness, RealDisplayUnderXvfb) {
  test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  auto [screen, window] = check_capture_readiness();
  EXPECT_TRUE(screen.ready);
  EXPECT_EQ(screen.targets_detected, 1u);
  EXPECT_EQ(screen.summary, std::string("Screen capture ready. ") + kAvailable);
  // Whether the bare server shows a window is left open, but the list must fit the answer: empty
  // when ready, the four entries otherwise.
  EXPECT_EQ(window.blockers.size(), window.ready ? 0u : 4u);
}

TEST(CaptureReadiness, NoDisplayAtAll) {
  test::ScopedEnv display("DISPLAY", ":987");
  auto [screen, window] = check_capture_readiness();
  EXPECT_FALSE(screen.ready);
  EXPECT_FALSE(window.ready);
  // Fatal on a mismatch, because the next check reads the third entry.
  ASSERT_EQ(screen.blockers.size(), 3u);
  // The end of the sentence is the error's own text, so the fixed beginning is compared and the
  // rest is printed on failure.
  EXPECT_TRUE(screen.blockers[2].starts_with(
      "Windows Graphics Capture availability check failed: Failed to query Windows Graphics Capture availability: "))
      << screen.blockers[2];
}

}  // namespace
}  // namespace orvex
