/*
 * Checks the reading of capture target ids and the listing of displays and windows. The ids are
 * tested as a table of texts with the value or refusal expected for each. The listing runs on a
 * private X server with windows the test opened, then without a display, where a failure reaches
 * the caller as an empty list and a log warning.
 */
#include "media/capture/capture_targets.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/x_test_window.hpp"
#include "support/xvfb.hpp"

using namespace orvex;

TEST(CaptureTargetId, ParsesOnlyTheExactForms) {
  using K = CaptureTargetKind;
  struct Case {
    const char* text;
    std::optional<ParsedCaptureTargetId> expected;
  };
  // The number has to fit 32 bits: 4294967295 is the largest, 4294967296 is refused. Leading zeros
  // do not count, so 007 is 7, and the long padded row fails by its value, not its length.
  const Case cases[] = {
      {"display:3", ParsedCaptureTargetId{K::display, 3}},
      {"display:+3", ParsedCaptureTargetId{K::display, 3}},
      {"window:0", ParsedCaptureTargetId{K::window, 0}},
      {"display:007", ParsedCaptureTargetId{K::display, 7}},
      {"display:4294967295", ParsedCaptureTargetId{K::display, 4294967295u}},
      {"display:", std::nullopt},
      {"display:+", std::nullopt},
      {"display:-3", std::nullopt},
      {"display: 3", std::nullopt},
      {"Display:3", std::nullopt},
      {"screen:3", std::nullopt},
      {"window:3a", std::nullopt},
      {"display:4294967296", std::nullopt},
      {"display:00000000000000000000004294967296", std::nullopt},
      {"window:++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_capture_target_id(c.text), c.expected) << c.text;
}

TEST(CaptureTargets, ListsTheScreenWithItsSizeAndTheWindowsWithTheirTitles) {
  test::Xvfb xvfb(800, 600);
  ASSERT_TRUE(xvfb.ok());
  test::TestWindow a({.title = "First window"});
  // In UTF-8 the byte c3 announces a second byte, but 28 is a plain "(". The listed name therefore
  // has the replacement character (ef bf bd) for c3 and keeps the "(".
  test::TestWindow bad({.title = std::string("Broken \xc3\x28 title")});
  auto displays = list_capture_targets(CaptureTargetKind::display);
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_TRUE(displays[0].id.starts_with("display:"));
  EXPECT_EQ(displays[0].name, "screen");
  EXPECT_EQ(displays[0].width, 800u);
  EXPECT_EQ(displays[0].height, 600u);
  auto windows = list_capture_targets(CaptureTargetKind::window);
  auto find = [&](std::uint64_t id) {
    return std::find_if(windows.begin(), windows.end(),
                        [&](const CaptureTargetInfo& i) { return i.id == "window:" + std::to_string(id); });
  };
  // The search gives the end of the list when the id is absent, so this has to hold before the
  // result is read.
  ASSERT_NE(find(a.id()), windows.end());
  // Windows are listed with a size of 0 x 0, unlike displays.
  EXPECT_EQ(*find(a.id()), (CaptureTargetInfo{"window:" + std::to_string(a.id()), "First window", 0, 0}));
  ASSERT_NE(find(bad.id()), windows.end());
  EXPECT_EQ(find(bad.id())->name, "Broken \xef\xbf\xbd( title");
  // Every target of the enumeration is in exactly one of the two lists.
  EXPECT_EQ(enumerate_capture_targets().size(), displays.size() + windows.size());
}

TEST(CaptureTargets, WithoutADisplayEveryListIsEmptyWithOneWarningEach) {
  test::ScopedEnv no_display("DISPLAY", nullptr);
  orvex::log::install(orvex::log::Options{"info", false});
  std::vector<std::string> lines;
  {
    // The lines are copied out before the capture ends and checked after it.
    test::LogCapture logs;
    EXPECT_TRUE(list_capture_targets(CaptureTargetKind::display).empty());
    EXPECT_TRUE(list_capture_targets(CaptureTargetKind::window).empty());
    lines = logs.lines();
  }
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_NE(line.find("WARN orvex::media::capture: Capture target enumeration failed (likely missing OS screen "
                        "capture permission)"),
              std::string::npos)
        << line;
}
