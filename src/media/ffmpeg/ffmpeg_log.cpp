#include "media/ffmpeg/ffmpeg_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"

namespace orvex {

FfmpegLogLine ffmpeg_log_line(std::string_view line, std::string_view secret) {
  // Masked before the bytes are made valid UTF-8: a key with bytes that are
  // not would no longer match afterwards.
  bool is_error = line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos;
  return {is_error ? log::Level::warn : log::Level::debug, "[ffmpeg] " + utf8::lossy(mask_secret(line, secret))};
}

bool ffmpeg_passing_notice(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
  if (line.starts_with("frame=") || line.starts_with("size=")) return true;
  static constexpr std::string_view kNotices[] = {
      "Thread message queue blocking",
      "Past duration",
      "Non-monotonous DTS",
      "non monotonically increasing dts",
      "dup!",
      "dropping frame",
      "More than 1000 frames duplicated",
      "deprecated pixel format used",
  };
  for (std::string_view notice : kNotices)
    if (line.find(notice) != std::string_view::npos) return true;
  return false;
}

void FfmpegEndCause::note(const std::string& text, std::string_view bare, bool is_error) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  if (is_error) {
    last_error_ = text;
    last_ = text;
  } else if (!ffmpeg_passing_notice(bare)) {
    last_ = text;
  }
}

std::string FfmpegEndCause::why() const {
  std::lock_guard lock(mutex_);
  return !last_error_.empty() ? last_error_ : last_;
}

void LineSplitter::feed(std::string_view bytes) { pending_.append(bytes); }

std::optional<std::string> LineSplitter::next() {
  std::size_t lf = pending_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() <= max_line_) return std::nullopt;
    std::size_t cr = pending_.rfind('\r');
    std::size_t cut = cr == std::string::npos ? pending_.size() : cr + 1;
    std::string line = pending_.substr(0, cut);
    pending_.erase(0, cut);
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::string line = pending_.substr(0, lf);
  pending_.erase(0, lf + 1);
  scanned_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> LineSplitter::rest() {
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  return line;
}

void ffmpeg_log_thread(platform::sys::UniqueFd ffmpeg_stderr, std::string secret,
                       const std::function<void(const FfmpegLogLine&)>& observe) {
  LineSplitter lines;
  char buffer[8192];
  auto emit = [&](const std::string& line) {
    FfmpegLogLine out = ffmpeg_log_line(line, secret);
    log::write(out.level, kPipelineLogTarget, out.message);
    if (observe) observe(out);
  };
  for (;;) {
    ssize_t n = read(ffmpeg_stderr.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto line = lines.next()) emit(*line);
  }
  if (auto line = lines.rest()) emit(*line);
}

}  // namespace orvex
