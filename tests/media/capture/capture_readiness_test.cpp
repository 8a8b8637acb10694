/*
 * Checks how target counts and the state of the X extensions turn into one readiness record for
 * screens and one for windows and games. Most cases script the two sources the check reads, the
 * target list and the support query, or pass counts straight to capture_readiness_from. The last
 * ones run the real sources against an Xvfb server, a server with one extension switched off, and
 * a display that cannot be opened.
 */
#include "media/capture/capture_readiness_check.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

const char* kAvailable = "X11 capture (XShm, Composite, RandR) is available.";
const char* kGame = "Game capture uses the same target list. X11 capture grabs GPU-accelerated games through Composite.";
// A successful support query lists the extensions that are missing, so an empty list means the
// capture is available.
const std::vector<std::string> kNothingMissing;

// Both lambdas hold their data by value, so the returned sources stay valid after this function's
// arguments are gone.
ReadinessSources scripted(std::size_t displays, std::size_t windows, CaptureSupport support) {
  std::vector<grabkit::CaptureTarget> targets;
  for (std::size_t i = 0; i < displays; ++i) targets.push_back({grabkit::TargetKind::Display, 1, "screen", 1});
  for (std::size_t i = 0; i < windows; ++i) targets.push_back({grabkit::TargetKind::Window, 2, "w", 2});
  return ReadinessSources{[targets] { return targets; }, [support] { return support; }};
}

TEST(CaptureReadiness, OneDisplayNoWindows) {
  auto [screen, window] = check_capture_readiness(scripted(1, 0, kNothingMissing));
  // The values in order are ready, permission required, permission granted, targets detected,
  // summary and blockers. A ready record has no blockers.
  EXPECT_EQ(screen, (CaptureReadiness{true, false, true, 1, std::string("Screen capture ready. ") + kAvailable, {}}));
  EXPECT_FALSE(window.ready);
  EXPECT_FALSE(window.permission_required);
  EXPECT_TRUE(window.permission_granted);
  EXPECT_EQ(window.targets_detected, 0u);
  EXPECT_EQ(window.summary, "No capturable windows detected.");
  EXPECT_EQ(window.blockers,
            (std::vector<std::string>{"No windows were detected by the capture runtime.",
                                      "Open the window or game you want to capture before adding a source.", kGame,
                                      kAvailable}));
  auto [screen2, window2] = check_capture_readiness(scripted(0, 3, kNothingMissing));
  EXPECT_EQ(window2, (CaptureReadiness{true, false, true, 3,
                                       std::string("Window/game capture ready. ") + kAvailable + " " + kGame, {}}));
  EXPECT_EQ(screen2, (CaptureReadiness{false, false, true, 0, "No capturable displays detected.",
                                       {"No displays were detected by the capture runtime.",
                                        "Validate capture on a physical desktop session, not a minimized or remote "
                                        "desktop.",
                                        kAvailable}}));
}

// Every capture path of this build needs the extensions: listed targets
// without them are not ready, and the record says which one is missing.
TEST(CaptureReadiness, AMissingExtensionMakesListedTargetsUnavailableAndIsNamed) {
  const std::string missing = "X11 capture is not available (requires the X extension MIT-SHM).";
  auto [screen, window] = check_capture_readiness(scripted(2, 3, std::vector<std::string>{"MIT-SHM"}));
  // The count stays at 2 although nothing can be captured. Since displays were found, the missing
  // extension is the single blocker and the advice about undetected displays is left out.
  EXPECT_EQ(screen, (CaptureReadiness{false, false, true, 2, "Screen capture unavailable. " + missing, {missing}}));
  EXPECT_EQ(window,
            (CaptureReadiness{false, false, true, 3, "Window/game capture unavailable. " + missing + " " + kGame,
                              {missing}}));

  // With no targets either, both causes apply, and the sentence about the extension comes last.
  auto [no_screen, no_window] = check_capture_readiness(scripted(0, 0, std::vector<std::string>{"MIT-SHM"}));
  EXPECT_EQ(no_screen.blockers.back(), missing);
  EXPECT_EQ(no_window.blockers.back(), missing);
}

TEST(CaptureReadiness, AFailedQueryGoesIntoTheSentence) {
  CaptureSupport failed = fail("Failed to query X11 capture availability: no display");
  // A failed query is a third state beside "nothing missing" and "something missing": its error is
  // worded by capture_support_sentence and placed last among the blockers.
  auto [screen, window] = capture_readiness_from(0, 0, failed);
  EXPECT_EQ(screen.blockers.back(), capture_support_sentence(failed));
  EXPECT_EQ(window.blockers.back(), capture_support_sentence(failed));
  // One display was listed, so the failed query alone keeps the screen from being ready and is its
  // single blocker.
  auto [listed, unused] = capture_readiness_from(1, 0, failed);
  EXPECT_FALSE(listed.ready);
  EXPECT_EQ(listed.blockers, (std::vector<std::string>{capture_support_sentence(failed)}));
}

TEST(CaptureReadiness, RealDisplayUnderXvfb) {
  test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  auto [screen, window] = check_capture_readiness();
  EXPECT_TRUE(screen.ready);
  EXPECT_EQ(screen.targets_detected, 1u);
  EXPECT_EQ(screen.summary, std::string("Screen capture ready. ") + kAvailable);
  // Whether the server shows a window is left open here. Without one, the blockers are the four
  // sentences of the scripted case with no windows.
  EXPECT_EQ(window.blockers.size(), window.ready ? 0u : 4u);
}

TEST(CaptureReadiness, AnXServerWithoutAnExtensionIsNamedByIt) {
  struct Case {
    const char* extension;  // as Xvfb's -extension takes it
    const char* named;
  };
  // Each case gets a server of its own, which is gone before the next one starts. Composite is
  // reported together with the version it must have, so the two texts differ.
  for (const Case& c : {Case{"MIT-SHM", "MIT-SHM"}, Case{"Composite", "Composite 0.2"}}) {
    test::Xvfb x(1280, 720, {"-extension", c.extension});
    if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
    auto [screen, window] = check_capture_readiness();
    EXPECT_FALSE(screen.ready) << c.extension;
    EXPECT_EQ(screen.summary, std::string("Screen capture unavailable. X11 capture is not available (requires the X "
                                          "extension ") + c.named + ").");
  }
}

TEST(CaptureReadiness, NoDisplayAtAll) {
  // DISPLAY is set but names a server that should not exist, so the connection itself fails.
  test::ScopedEnv display("DISPLAY", ":987");
  auto [screen, window] = check_capture_readiness();
  EXPECT_FALSE(screen.ready);
  EXPECT_FALSE(window.ready);
  // Two sentences about undetected displays, then the failed query as the third.
  ASSERT_EQ(screen.blockers.size(), 3u);
  EXPECT_TRUE(screen.blockers[2].starts_with(
      "X11 capture availability check failed: Failed to query X11 capture availability: "))
      << screen.blockers[2];
}

}  // namespace
}  // namespace orvex
