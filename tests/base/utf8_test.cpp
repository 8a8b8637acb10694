#include "base/utf8.hpp"

#include <gtest/gtest.h>

using orvex::utf8::lossy;

TEST(Utf8, IllFormedSequencesBecomeOneReplacementEachAndValidTextStays) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3\x28", r + "("},                      // a lead byte without its continuation
      {"\xe2\x82", r},                            // cut short at the end
      {"\xc0\xaf", r + r},                        // overlong forms are never valid
      {"\xed\xa0\x80", r + r + r},                // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {"\x80\x80", r + r},                        // stray continuations
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out) << c.in;
}
