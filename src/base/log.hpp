// The process-wide logger: one stream (standard output, or standard error for
// a tool whose standard output carries data), targets, levels and a filter
// read from ORVEX_LOG ("info" when unset or unreadable).
//
// Line layout: "<UTC RFC 3339, 6 fractional digits>Z <LEVEL right-aligned to 5> <target>: <message> name=value..."
// with ANSI colours unless NO_COLOR is set to a non-empty value.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
};

struct Options {
  std::string filter = "info";  // directives: "level" or "target=level", comma-separated
  bool color = true;
  // Lines go to standard error instead of standard output.
  bool to_standard_error = false;
};

// Reads ORVEX_LOG and NO_COLOR.
Options options_from_env();

// Installs the logger; fails (returns false) when one is already installed.
bool install(const Options& options);
bool installed();

// Hands every line, without colours, to `sink` instead of the stream, until
// capture_lines(nullptr, nullptr) puts the stream back (tests read the lines).
using Sink = void (*)(std::string_view line, void* context);
void capture_lines(Sink sink, void* context);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line without colours (used by write and by tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Parses a filter; returns false when the text is not a valid filter.
bool parse_filter_for_tests(std::string_view text);

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

}  // namespace orvex::log
