// Copies ffmpeg's standard-error lines into the studio's log, on the thread
// "orvex-ffmpeg-log" (cut to "orvex-ffmpeg-lo" by the OS). The stream key is
// masked also as ffmpeg prints its control characters, and so is a key typed
// into the url (publish_secret).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "media/media_log.hpp"
#include "platform/sys/child_process.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

struct FfmpegLogLine {
  log::Level level;
  std::string message;
};

// "[ffmpeg] <line>", a warning when the line holds "error" or "Error", else
// debug; `secret` (the stream key) masked, invalid UTF-8 replaced.
FfmpegLogLine ffmpeg_log_line(std::string_view line, std::string_view secret);

// A line that tells of a passing moment and never of why ffmpeg ended: its
// progress report, a full input queue ("Thread message queue blocking"),
// timestamps it mended, duplicated or dropped pictures, a deprecated pixel
// format, a guessed channel layout or an estimated duration. `line` is
// without the "[ffmpeg] " prefix.
bool ffmpeg_passing_notice(std::string_view line);

// A line that tells why ffmpeg failed: "error"/"Error" in it, or a failure
// in its own words ("Connection refused", "No such file or directory", "…
// failed", "Invalid …", …); never a passing notice, a description of a stream
// or its metadata.
bool ffmpeg_failure_line(std::string_view line);

// How a process ended, in words: "ended by a signal (SIGKILL)", "exited with
// status 1".
std::string process_end_words(const platform::sys::ExitStatus& status);

// Why an ffmpeg ended, from its lines as they come: the last line that tells
// of a failure (a closing "Conversion failed!" only when there is no other),
// else how the process ended when it is watched (process_ended), else empty.
// A line that only informs never stands as the cause. Fed by the log reader
// while others ask.
class FfmpegEndCause {
 public:
  // `text` as the caller wants it shown; `bare` is the line without prefix.
  // `is_error`: the line was logged as an error.
  void note(const std::string& text, std::string_view bare, bool is_error);
  // The process `pid` (a child of this one) has closed its error output:
  // waits at most `limit` for it to end and keeps how it ended, without
  // reaping it (its owner still waits for it).
  void process_ended(pid_t pid, std::chrono::milliseconds limit);
  std::string why() const;

 private:
  mutable std::mutex mutex_;
  std::string last_failure_;
  std::string closing_;
  std::string process_end_;
};

// Cuts a byte stream into lines at line feeds, without the "\n" or "\r\n".
// ffmpeg's progress report ends its updates with a lone carriage return, so
// a line can grow without end; past `max_line` bytes the text up to the last
// carriage return (or all of it) is given out as a line of its own.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 64 * 1024) : max_line_(max_line) {}
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  // What is left at the end of the stream, if anything.
  std::optional<std::string> rest();

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;
};

// The thread body; ends at the end of the stream or on a read error. Each
// line is logged, then handed to `observe` when one is given.
void ffmpeg_log_thread(platform::sys::UniqueFd ffmpeg_stderr, std::string secret,
                       const std::function<void(const FfmpegLogLine&)>& observe = {});

}  // namespace orvex
