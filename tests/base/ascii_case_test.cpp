/*
 * Checks that lower-casing changes A to Z and leaves other bytes alone, and that the prefix test
 * ignores the text's case.
 */
#include "base/ascii_case.hpp"

#include <gtest/gtest.h>

using orvex::ascii_lower;
using orvex::starts_with_ascii_lower;

TEST(AsciiCase, OnlyTheAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("RTMPS://Ingest.EXAMPLE/Live_9"), "rtmps://ingest.example/live_9");
  // UTF-8 and bytes above 0x7f stay as they are (no locale's case rules).
  EXPECT_EQ(ascii_lower("\xc3\x84\xc3\x96 \xdf\xc4 @[`{"), "\xc3\x84\xc3\x96 \xdf\xc4 @[`{");
  struct Case {
    const char* text;
    const char* prefix;
    bool starts;
  };
  // "https:/" is one byte shorter than its prefix and must give false; an empty prefix matches
  // even an empty text.
  const Case cases[] = {
      {"HtTpS://a", "https://", true}, {"https:/", "https://", false}, {"LOCALHOST", "localhost", true},
      {"file://x", "http://", false},  {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(starts_with_ascii_lower(c.text, c.prefix), c.starts) << c.text;
}
