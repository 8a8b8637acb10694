// What a recording's start needs to know before its ffmpeg runs: that the
// located ffmpeg program runs at all, and which codec records (each candidate
// passes a test encode first). Both take whole process runs, so they are found
// out once, ahead of the first press when warmed (once the window has
// painted), else at the press.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/named_thread.hpp"
#include "base/result.hpp"

namespace orvex {

class RecordingPreflight {
 public:
  using Locate = std::function<std::string()>;
  using Available = std::function<bool(const std::string& ffmpeg, const std::string& codec)>;
  struct Choice {
    std::string ffmpeg;
    std::string codec;
  };

  RecordingPreflight(Locate locate, Available available);
  // Waits for a warm-up still running.
  ~RecordingPreflight();
  RecordingPreflight(const RecordingPreflight&) = delete;
  RecordingPreflight& operator=(const RecordingPreflight&) = delete;

  // Finds out both for `encoder_setting` on thread "orvex-rec-warm", once;
  // returns at once. Without a thread, check() finds them out.
  void warm(std::string encoder_setting);
  // The located ffmpeg and the recording codec for `encoder_setting`
  // (choose_recording_codec), after a warm-up still running; the error
  // "Cannot execute ffmpeg at '<path>'" when the program does not run.
  Result<Choice> check(const std::string& encoder_setting);

 private:
  Result<Choice> find_out(const std::string& encoder_setting);

  Locate locate_;
  Available available_;
  std::mutex mutex_;
  std::condition_variable warmed_;
  bool warming_ = false;
  bool warm_begun_ = false;
  // The programs seen to run: the check is made once per program.
  std::set<std::string> runs_;
  NamedThread thread_;
};

}  // namespace orvex
