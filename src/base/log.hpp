// The process-wide logger: one stream (standard output, or standard error for
// a tool whose standard output carries data), targets, levels and a filter
// read from ORVEX_LOG ("info" when unset or unreadable).
//
// Line layout: "<UTC RFC 3339, 6 fractional digits>Z <LEVEL right-aligned to 5> <target>: <message> name=value..."
// with ANSI colours unless NO_COLOR is set to a non-empty value. Control
// characters of the message and the values are escaped ("\n", "\u{1b}", as
// base/debug_text writes them), so one event is always one line.
//
// A target is the module path with the product word. Each module names its
// target once, as a constant beside its code (kProgramLogTarget below is the
// shell's, the command bodies' and the state's); call sites pass the constant.
//
// error/warn/info/debug take either a finished message or a format and its
// arguments; the format form checks the level first, so a message below the
// filter is never formatted: log::info(kTarget, "Scene created: {}", id).
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The program's own target: the shell, the command bodies and what they call
// below the media engine.
inline constexpr std::string_view kProgramLogTarget = "orvex";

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

// True when a line at `level` for `target` would be written: the logger is
// installed (or a sink is in place) and the filter lets the line through.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats one line without colours (used by write and by tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Formats and writes only when the line would be written.
template <typename... Args>
void write_formatted(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

inline void error(std::string_view target, std::string_view message) { write(Level::error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::debug, target, message); }

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_formatted(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_formatted(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_formatted(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write_formatted(Level::debug, target, format, std::forward<Args>(args)...);
}

}  // namespace orvex::log
