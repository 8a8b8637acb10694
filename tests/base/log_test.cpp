// The logger's level filter decides before a message is formatted, and
// nothing a message or a field carries can end its line or start another.
#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "support/log_capture.hpp"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // Points at a counter owned by the test, since the formatter gets its argument as const and
  // could not count in the object itself.
  int* formats;
};

}  // namespace

// Parsing of "{}" is inherited from the string_view formatter, so only the formatting step is
// replaced. The specialization has to come before the first log call that uses Counted.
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
  // One for each of the three calls above; a message formatted twice, say once to measure it,
  // would show here as a higher count.
  EXPECT_EQ(formats, 3);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The level is padded on the left to five characters, hence the space before INFO and WARN and
  // none before ERROR.
  EXPECT_NE(lines[0].find(" INFO orvex::test: kept counted of 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" WARN orvex::test: warned counted"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR orvex::test: failed counted"), std::string::npos) << lines[2];
}

TEST(LazyLog, AFinishedMessageIsWrittenAsItIs) {
  test::LogCapture capture;
  const std::string braces = "a {} and {b} stay";
  // Without arguments the text is no format string: "{b}" names no argument and would be an error
  // if it were parsed as one.
  info(kTarget, braces);
  info(kTarget, "literal {x}");
  debug(kTarget, "below the filter");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("orvex::test: a {} and {b} stay")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("orvex::test: literal {x}")) << lines[1];
}

TEST(LazyLog, NothingIsEnabledBeforeTheLoggerOrASinkIsInPlace) {
  // Has to come before the capture below is made. A logger left in place by an earlier test in the
  // same process would end the test here.
  ASSERT_FALSE(installed());
  EXPECT_FALSE(enabled(Level::error, kTarget));
  int formats = 0;
  error(kTarget, "nowhere to go {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  test::LogCapture capture;
  EXPECT_TRUE(enabled(Level::info, kTarget));
  EXPECT_FALSE(enabled(Level::debug, kTarget));
}

TEST(LogLine, ControlCharactersOfTheMessageAndTheFieldsAreEscaped) {
  struct Case {
    std::string given;
    std::string written;
  };
  // The literal with \x9b is split in two because a hex escape takes in all hex digits after it,
  // so "31" would become part of it.
  const Case cases[] = {
      {"rtmp://h/live\n2026-01-01T00:00:00Z  INFO orvex: forged", "rtmp://h/live\\n2026-01-01T00:00:00Z  INFO orvex: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2Jcleared\x7f", "\\u{1b}[2Jcleared\\u{7f}"},
      {"c1 \xc2\x9b" "31m", "c1 \\u{9b}31m"},
      {"kept: \"quotes\", back\\slash, caf\xc3\xa9, {braces}", "kept: \"quotes\", back\\slash, caf\xc3\xa9, {braces}"},
  };
  for (const Case& c : cases) {
    // The same text goes in as message and as field value, so one line shows that both are escaped
    // alike.
    const std::string line = format_line(Level::info, kTarget, c.given, {{"field", c.given}}, false);
    EXPECT_TRUE(line.ends_with("orvex::test: " + c.written + " field=" + c.written)) << line;
  }
  test::LogCapture capture;
  warn(kTarget, "first\nsecond");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].ends_with("first\\nsecond")) << capture.lines()[0];
}

}  // namespace
}  // namespace orvex::log
