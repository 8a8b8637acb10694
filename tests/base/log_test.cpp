// The logger's level filter decides before a message is formatted.
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "support/log_capture.hpp"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    ++*counted.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace orvex::log {
namespace {

constexpr std::string_view kTarget = "orvex::test";

TEST(LazyLog, AMessageBelowTheFilterIsNeverFormatted) {
  test::LogCapture capture;  // the filter is the default one: info
  int formats = 0;
  debug(kTarget, "skipped {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(capture.lines().empty());

  info(kTarget, "kept {} of {}", Counted{&formats}, 2);
  warn(kTarget, "warned {}", Counted{&formats});
  error(kTarget, "failed {}", Counted{&formats});
  EXPECT_EQ(formats, 3);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO orvex::test: kept counted of 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARN orvex::test: warned counted"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR orvex::test: failed counted"), std::string::npos) << lines[2];
}

TEST(LazyLog, AFinishedMessageIsWrittenAsItIs) {
  test::LogCapture capture;
  const std::string braces = "a {} and {b} stay";
  info(kTarget, braces);
  info(kTarget, "literal {x}");
  debug(kTarget, "below the filter");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("orvex::test: a {} and {b} stay")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("orvex::test: literal {x}")) << lines[1];
}

TEST(LazyLog, NothingIsEnabledBeforeTheLoggerOrASinkIsInPlace) {
  ASSERT_FALSE(installed());
  EXPECT_FALSE(enabled(Level::error, kTarget));
  int formats = 0;
  error(kTarget, "nowhere to go {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  test::LogCapture capture;
  EXPECT_TRUE(enabled(Level::info, kTarget));
  EXPECT_FALSE(enabled(Level::debug, kTarget));
}

}  // namespace
}  // namespace orvex::log
