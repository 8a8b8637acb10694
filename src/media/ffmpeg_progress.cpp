/*
 * Turns ffmpeg's key=value progress output, arriving in chunks of any size, into one record per
 * report. Feeding cuts the bytes into lines, each line updates a running record, and a "progress"
 * line hands out a copy of it. The unfinished line and the record live on between calls, so a
 * parser belongs to one stream, fed in order.
 */
#include "media/ffmpeg_progress.hpp"

#include <charconv>

namespace orvex {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> number(std::string_view s) {
  // The whole text has to be a number: "12" is read, while "N/A" or "12abc" gives nothing.
  s = trim_ascii(s);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A number followed by a fixed unit ("6000.0kbits/s", "1.00x").
std::optional<double> number_with_unit(std::string_view s, std::string_view unit) {
  s = trim_ascii(s);
  if (!s.ends_with(unit)) return std::nullopt;
  s.remove_suffix(unit.size());
  return number<double>(s);
}

}  // namespace

std::vector<FfmpegProgress> FfmpegProgressParser::feed(std::string_view bytes) {
  std::vector<FfmpegProgress> done;
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Keeps an unfinished line for the next call: "fra" followed by "me=5\n" is read as
      // "frame=5".
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      take_line(bytes.substr(0, nl), done);
    } else {
      partial_.append(bytes.substr(0, nl));
      std::string line = std::move(partial_);
      // A moved-from string has no specified content, so it is cleared before it collects the next
      // line.
      partial_.clear();
      take_line(line, done);
    }
    bytes.remove_prefix(nl + 1);
  }
  return done;
}

void FfmpegProgressParser::take_line(std::string_view line, std::vector<FfmpegProgress>& done) {
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trim_ascii(line.substr(0, eq));
  std::string_view value = trim_ascii(line.substr(eq + 1));
  if (key == "frame") {
    // An unreadable count leaves the last good one standing, whereas rates, sizes and times below
    // become empty.
    if (auto v = number<std::uint64_t>(value)) current_.frame = *v;
  } else if (key == "fps") {
    current_.fps = number<double>(value);
  } else if (key == "bitrate") {
    current_.bitrate_kbps = number_with_unit(value, "kbits/s");
  } else if (key == "total_size") {
    current_.total_size = number<std::uint64_t>(value);
  } else if (key == "out_time_us") {
    current_.out_time_us = number<std::int64_t>(value);
  } else if (key == "dup_frames") {
    if (auto v = number<std::uint64_t>(value)) current_.dup_frames = *v;
  } else if (key == "drop_frames") {
    if (auto v = number<std::uint64_t>(value)) current_.drop_frames = *v;
  } else if (key == "speed") {
    current_.speed = number_with_unit(value, "x");
  } else if (key == "progress") {
    current_.ended = value == "end";
    // The record is not reset afterwards, so a key absent from the next report keeps its earlier
    // value.
    done.push_back(current_);
  }
}

void apply_progress(const FfmpegProgress& progress, StreamStats& stats) {
  // Relaxed order is enough for two independent counters; a reader may see one updated before the
  // other.
  stats.frames_sent.store(progress.frame, std::memory_order_relaxed);
  stats.dropped_frames.store(progress.drop_frames, std::memory_order_relaxed);
}

}  // namespace orvex
