/*
 * Runs each input through the quoting twice, with C1 controls kept and with them escaped, and
 * compares both results.
 */
#include "base/debug_text.hpp"

#include <gtest/gtest.h>

using orvex::append_debug_quoted;
using orvex::C1Controls;

TEST(DebugText, EscapesQuotesBackslashesAndControlsAndC1OnlyWhenAsked) {
  struct Case {
    std::string in;
    std::string kept;     // C1Controls::kept
    std::string escaped;  // C1Controls::escaped
  };
  // U+0085 and U+009F differ between the modes; U+00A0, just past that range, and a lone \xc2 stay
  // as they are in both.
  const Case cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\"", "\"\\n\\r\\t\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\"", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85|\xc2\x9f", "\"\xc2\x85|\xc2\x9f\"", "\"\\u{85}|\\u{9f}\""},
      {"\xc2\xa0 caf\xc3\xa9 \xc2", "\"\xc2\xa0 caf\xc3\xa9 \xc2\"", "\"\xc2\xa0 caf\xc3\xa9 \xc2\""},
  };
  for (const auto& c : cases) {
    // The leading "<" shows that the text is appended and not written over.
    std::string kept = "<", escaped = "<";
    append_debug_quoted(kept, c.in, C1Controls::kept);
    append_debug_quoted(escaped, c.in, C1Controls::escaped);
    EXPECT_EQ(kept, "<" + c.kept) << c.in;
    EXPECT_EQ(escaped, "<" + c.escaped) << c.in;
  }
}
