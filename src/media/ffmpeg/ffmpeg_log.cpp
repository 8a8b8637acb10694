/*
 * Turns ffmpeg's error output into masked log lines and works out why an ffmpeg process ended.
 * ffmpeg_log_thread reads the descriptor to its end, lets LineSplitter cut the bytes into lines,
 * and passes each one to the log and to an optional observer. FfmpegEndCause collects failure
 * lines and the exit status under its mutex, and why() picks the most telling of them.
 */
#include "media/ffmpeg/ffmpeg_log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"

namespace orvex {

FfmpegLogLine ffmpeg_log_line(std::string_view line, std::string_view secret) {
  // Masked before the bytes are made valid UTF-8: a key with bytes that are
  // not would no longer match afterwards.
  bool is_error = line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos;
  return {is_error ? log::Level::warn : log::Level::debug, "[ffmpeg] " + utf8::lossy(mask_secret(line, secret))};
}

namespace {

// Lets the prefix tests below match a redrawn progress line: "\r  frame=10" becomes "frame=10".
std::string_view without_leading_space(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
  return line;
}

bool holds_any(std::string_view line, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (line.find(word) != std::string_view::npos) return true;
  return false;
}

// ffmpeg's last words after a failure, which say nothing of its cause.
bool closing_line(std::string_view line) {
  return holds_any(line, {"Conversion failed!", "Exiting normally"});
}

}  // namespace

// The progress prefixes count only at the start of the line, the other phrases anywhere in it.
bool ffmpeg_passing_notice(std::string_view line) {
  line = without_leading_space(line);
  if (line.starts_with("frame=") || line.starts_with("size=")) return true;
  return holds_any(line, {
                             "Thread message queue blocking",
                             "Past duration",
                             "Non-monotonous DTS",
                             "non monotonically increasing dts",
                             "dup!",
                             "dropping frame",
                             "More than 1000 frames duplicated",
                             "deprecated pixel format used",
                             "Guessed Channel Layout",
                             "Estimating duration from bitrate",
                             "Last message repeated",
                         });
}

bool ffmpeg_failure_line(std::string_view line) {
  line = without_leading_space(line);
  // Notices are ruled out first, so a progress line that happens to hold a word such as "error" is
  // no failure.
  if (line.empty() || ffmpeg_passing_notice(line)) return false;
  return holds_any(line, {"error", "Error", "failed", "Failed", "Invalid", "invalid", "No such ", "refused", "denied",
                          "not permitted", "No space left", "Broken pipe", "reset by peer", "already exists",
                          "Unknown ", "Unrecognized", "Cannot ", "cannot ", "Could not", "could not", "Unable to",
                          "unable to", "not found", "timed out", "Immediate exit requested", "received signal"});
}

std::string process_end_words(const platform::sys::ExitStatus& status) {
  if (status.signal) {
    // sigabbrev_np gives the name without "SIG", or null for a number it does not know. Signal 9
    // reads "ended by a signal (SIGKILL)".
    const char* name = sigabbrev_np(*status.signal);
    return name ? fmt::format("ended by a signal (SIG{})", name) : fmt::format("ended by a signal ({})", *status.signal);
  }
  if (status.code) return fmt::format("exited with status {}", *status.code);
  return "ended";
}

// `bare` is what gets judged and `text` is what gets stored. is_error spares a line the search for
// failure words, but a passing notice is dropped even then. Closing lines have their own slot, so
// "Conversion failed!" after "No such file" does not replace the cause. In each slot the latest
// line wins.
void FfmpegEndCause::note(const std::string& text, std::string_view bare, bool is_error) {
  if (text.empty()) return;
  if (!is_error && !ffmpeg_failure_line(bare)) return;
  if (ffmpeg_passing_notice(bare)) return;
  std::lock_guard lock(mutex_);
  if (closing_line(bare))
    closing_ = text;
  else
    last_failure_ = text;
}

// Polls about every 10 ms until the child has ended or `limit` has passed, looking at least once
// even with a zero limit. When it gives up, process_end_ stays as it was.
void FfmpegEndCause::process_ended(pid_t pid, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  if (pid <= 0) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid is then
    // 0 and does not match.
    siginfo_t info{};
    // WNOWAIT: the child stays for its owner to reap.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
    if (info.si_pid == pid) {
      platform::sys::ExitStatus status;
      // si_status holds the exit code after a normal exit, otherwise the number of the signal that
      // ended the child.
      if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
      else
        status.signal = info.si_status;
      // Locked only for the store, so note() and why() are not held up while this polls.
      std::lock_guard lock(mutex_);
      process_end_ = process_end_words(status);
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(10ms);
  }
}

// Prefers the last real failure line, then a closing line, then the exit status; empty when none
// was noted.
std::string FfmpegEndCause::why() const {
  std::lock_guard lock(mutex_);
  if (!last_failure_.empty()) return last_failure_;
  if (!closing_.empty()) return closing_;
  return process_end_;
}

void LineSplitter::feed(std::string_view bytes) { pending_.append(bytes); }

std::optional<std::string> LineSplitter::next() {
  // The search resumes where the last one stopped. After "ab" scanned_ is 2; feeding "c\nd" finds
  // the line feed at 3, returns "abc" and leaves "d".
  std::size_t lf = pending_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = pending_.size();
    if (pending_.size() <= max_line_) return std::nullopt;
    // Text without a line feed may not grow for ever, so beyond max_line_ it is cut after the last
    // carriage return, or taken whole if there is none. With a limit of 10, "frame=1\rframe=2"
    // gives "frame=1" and keeps "frame=2".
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
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  scanned_ = 0;
  return line;
}

// Owns the descriptor and closes it on return. `observe` runs on this thread, so a slow one delays
// the reading.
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
    // Zero means that every writer has closed its end; a read error other than EINTR ends the loop
    // too.
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto line = lines.next()) emit(*line);
  }
  // The last words may lack a line feed, and next() would hold them back.
  if (auto line = lines.rest()) emit(*line);
}

}  // namespace orvex
