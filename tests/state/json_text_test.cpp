/*
 * Pins down how numbers and strings are spelled in the JSON text, character by character, on both
 * sides of the points where the notation changes.
 */
#include "state/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace orvex::json_text;

TEST(JsonText, F32Forms) {
  struct Case { float v; const char* text; };
  // Plain notation runs from 1e-6 to just below 1e13; outside it the exponent form is used.
  // Infinity and NaN, which JSON lacks, become null.
  const Case cases[] = {
      {1.0f, "1.0"},       {0.5f, "0.5"},         {-45.0f, "-45.0"},   {0.0f, "0.0"},
      {-0.0f, "-0.0"},     {0.25f, "0.25"},       {1234.0f, "1234.0"}, {1.5e-6f, "0.0000015"},
      {1e-6f, "0.000001"}, {1.5e-7f, "1.5e-7"},   {1e13f, "1e+13"},    {1.5e20f, "1.5e+20"},
      {0.1f, "0.1"},       {9.999e12f, "9999000000000.0"}, {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

TEST(JsonText, F64Forms) {
  struct Case { double v; const char* text; };
  // Doubles switch elsewhere: 1e-6 already has an exponent, 1e15 not yet.
  const Case cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {1.8446744073709552e19, "1.8446744073709552e+19"}, {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(JsonText, StringEscapes) {
  std::string out;
  append_string(out, "a\"b\\c\td\x01\x1f\n\r\b\f é 日本");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\\u001f\\n\\r\\b\\f é 日本\"");
}
