/*
 * Turns a log call into one timestamped, escaped line and hands it to a stdio stream or to a
 * captured sink. A single Logger, guarded by its mutex, holds the parsed filter, the colour choice
 * and the destination. write asks enabled whether the filter passes the line, formats it with no
 * lock held, then locks again to put it out, so lines from different threads do not mix. install
 * fills the Logger once from Options; a sink receives lines even without it.
 */
#include "base/log.hpp"

#include "base/debug_text.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

namespace orvex::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Logger {
  std::mutex mutex;
  // Until install replaces it, this one directive passes info and above for every target, which is
  // what a sink without an installed logger gets.
  std::vector<Directive> directives{{"", Level::info}};
  bool color = true;
  Sink sink = nullptr;
  void* sink_context = nullptr;
  std::FILE* stream = stdout;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::atomic<bool> g_installed{false};

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "error") return Level::error;
  if (lower == "warn") return Level::warn;
  if (lower == "info") return Level::info;
  if (lower == "debug") return Level::debug;
  if (lower == "trace") return Level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits at commas and skips empty items, but one unreadable item rejects the whole text. "info,
// orvex=debug" gives {"", info} and {"orvex", debug}; "orvex=loud" gives nothing, and so does a
// text with no items.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) {
          // A bare target name enables it at every level.
          bool ident = true;
          for (char c : item) ident = ident && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':');
          if (!ident) return std::nullopt;
          out.push_back({std::string(item), Level::trace});
        } else {
          out.push_back({"", *level});
        }
      } else {
        auto level = parse_level(trim(item.substr(eq + 1)));
        std::string_view target = trim(item.substr(0, eq));
        if (!level || target.empty()) return std::nullopt;
        out.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A prefix matches whole path segments only: "orvex" matches "orvex" and "orvex::auth" but not
// "orvexlab", because "::" must follow it.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

const char* level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
  }
  return "";
}

std::string timestamp_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // Subtracting the whole seconds leaves the fraction: 12.345678 s gives secs 12 and micros
  // 345678, padded to six digits below.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

Options options_from_env() {
  Options options;
  // The parse here is only a check; install parses the text again. An unreadable value leaves the
  // default filter of Options in place.
  if (const char* filter = std::getenv("ORVEX_LOG"); filter && parse_filter(filter)) options.filter = filter;
  const char* no_color = std::getenv("NO_COLOR");
  options.color = !(no_color && *no_color);
  return options;
}

bool install(const Options& options) {
  bool expected = false;
  // The exchange lets exactly one caller through, even when several threads install at once; the
  // others leave the Logger untouched.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  if (auto directives = parse_filter(options.filter)) l.directives = std::move(*directives);
  l.color = options.color;
  l.stream = options.to_standard_error ? stderr : stdout;
  return true;
}

bool installed() { return g_installed.load(); }

void capture_lines(Sink sink, void* context) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.sink = sink;
  l.sink_context = context;
}

bool enabled(Level level, std::string_view target) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  // Nothing is written before the logger is installed (a command-line option
  // answers without any log line), unless a test has put its sink in place.
  if (!g_installed.load() && !l.sink) return false;
  // The most specific matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : l.directives) {
    // The longest matching target wins, and >= lets the later of two equal ones win. With
    // "info,orvex=debug", "orvex::auth" is held to debug and other targets to info.
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Levels grow with detail, so debug (4) fails against info (3). Without a matching directive
  // nothing passes: "orvex=debug" alone silences all other targets.
  return best && static_cast<int>(level) <= static_cast<int>(best->level);
}

// Only the message and the field values are escaped; the target and the field names go in
// unchanged, so callers must keep control characters out of them.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  std::string line;
  line.reserve(64 + message.size());
  std::string ts = timestamp_now();
  if (color) {
    line += fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", ts, level_color(level),
                        level_name(level), target);
  } else {
    line += fmt::format("{} {:>5} {}: ", ts, level_name(level), target);
  }
  // What the message and the fields hold may come from outside (an address,
  // a device's name, a child's output): no control character of theirs
  // reaches the line.
  append_controls_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_controls_escaped(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& l = logger();
  // enabled locks the same non-recursive mutex, so it must be called before this function takes
  // the lock.
  if (!enabled(level, target)) return;
  bool color;
  {
    std::lock_guard lock(l.mutex);
    color = l.color && !l.sink;
  }
  std::string line = format_line(level, target, message, fields, color);
  std::lock_guard lock(l.mutex);
  if (l.sink) {
    // The sink runs with the mutex held and gets the line without a newline. It must not log or
    // call capture_lines, since both would lock the mutex again.
    l.sink(line, l.sink_context);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), l.stream);
  // Flushing after each line makes it visible at once, even when the stream is a buffered file or
  // pipe.
  std::fflush(l.stream);
}

}  // namespace orvex::log
