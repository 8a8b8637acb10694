/*
 * Escapes text byte by byte onto the end of the caller's string. Both public functions run the
 * same loop and differ in the quotes and the choice for C1 controls.
 */
#include "base/debug_text.hpp"

#include <fmt/format.h>

namespace orvex {
namespace {

// Appends `s` escaped; quotes and backslashes too when `quoted`.
void append_escaped(std::string& out, std::string_view s, C1Controls c1, bool quoted) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c1 == C1Controls::escaped && c == 0xc2 && i + 1 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s, C1Controls c1) {
  out.push_back('"');
  append_escaped(out, s, c1, true);
  out.push_back('"');
}

void append_controls_escaped(std::string& out, std::string_view s) { append_escaped(out, s, C1Controls::escaped, false); }

}  // namespace orvex
