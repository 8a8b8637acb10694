// The text forms shared by the studio's JSON reader and writers: strings with
// their escapes, and floats as the shortest decimal that reads back the same.
#pragma once

#include <string>
#include <string_view>

namespace orvex::json_text {

// Appends `s` in double quotes: \" \\ \b \t \n \f \r, other bytes below 0x20 as
// \u00xx (lowercase hex); everything else, non-ASCII included, unchanged.
void append_string(std::string& out, std::string_view s);

// Shortest round-trip form, always with a fraction or an exponent: 1.0, 0.5,
// -0.0, 1e+13, 1.5e-7. 32-bit floats are plain from 1e-6 up to (not
// including) 1e13, 64-bit floats from 1e-5 up to 1e16. Non-finite values give
// "null".
void append_f32(std::string& out, float value);
void append_f64(std::string& out, double value);
std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace orvex::json_text
