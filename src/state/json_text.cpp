/*
 * Turns strings and floating-point values into JSON text appended to the caller's string. Both
 * float widths share one template, which writes zeros and non-finite values itself and hands the
 * rest, as shortest scientific digits, to a layout step that picks plain or exponent form from the
 * decimal exponent. Nothing is kept between calls, and text already in the output stays as it was.
 */
#include "state/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvex::json_text {
namespace {

// Lays out the shortest digits of a finite, non-zero value. `sci` is the
// shortest scientific form from to_chars ("-d.ddde+XX").
void layout(std::string& out, std::string_view sci, int plain_min_exp, int plain_end_exp) {
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi accepts the sign and the leading zero, so "+03" gives 3 and "-07" gives -7.
  int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  if (exp10 >= plain_min_exp && exp10 < plain_end_exp) {
    if (exp10 >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
      // Too few digits for the integer part are padded with zeros: 1.5e+03 has digits "15" and
      // int_len 4, giving "1500.0". Otherwise the point falls inside the digits: 1.25e+01 gives
      // "12.5".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // 1.5e-04 needs 4 - 1 = 3 zeros after the point, giving "0.00015".
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
}

template <class F>
void append_float(std::string& out, F value, int plain_min_exp, int plain_end_exp) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so its sign has to come from signbit.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  layout(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), plain_min_exp, plain_end_exp);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that non-ASCII bytes do not become negative and pass for control characters.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0f]);
    }
  }
  // If the last byte was escaped, run equals s.size() and this appends nothing.
  out.append(s, run, std::string::npos);
  out.push_back('"');
}

void append_f32(std::string& out, float value) { append_float(out, value, -6, 13); }
void append_f64(std::string& out, double value) { append_float(out, value, -5, 16); }

std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

std::string format_f64(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

}  // namespace orvex::json_text
