// The debug form of a text in messages and log lines: the bytes in double
// quotes with quotes, backslashes and control characters escaped.
#pragma once

#include <string>
#include <string_view>

namespace orvex {

// Whether the two-byte C1 control characters (U+0080..U+009F) are escaped
// too, or kept as they are.
enum class C1Controls { kept, escaped };

// Appends `s` in double quotes: \" \\ \n \r \t \0, other bytes below 0x20 and
// 0x7f as \u{x} (lowercase hex, no leading zeros), C1 controls as \u{xx} when
// asked; every other byte unchanged.
void append_debug_quoted(std::string& out, std::string_view s, C1Controls c1);

// Appends `s` with only its control characters escaped as above (C0, DEL and
// the C1 controls) and every other byte unchanged: the form of a text inside
// a log line, which then cannot end the line, start another or move a
// terminal.
void append_controls_escaped(std::string& out, std::string_view s);

}  // namespace orvex
