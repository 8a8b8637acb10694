// The stream dry run: ten seconds of a generated test picture and silence
// sent by ffmpeg to a publish address, to try a destination before going live.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {

// The run itself takes ten seconds; ffmpeg is ended when it has not finished
// this long after its start (an ingest that accepts and never answers).
inline constexpr std::chrono::milliseconds kDryRunLimit{15000};

struct DryRunOutcome {
  platform::sys::ExitStatus status;  // meaningless when timed_out
  std::string error_output;          // ffmpeg's standard error, whole
  bool timed_out = false;
};

// ffmpeg's arguments for a dry run to the target's address; for rtmps://
// with the ingest's certificate checked ("-tls_verify 1", and "-ca_file"
// with the test's trusted certificates, ingest_peer.hpp).
std::vector<std::string> dry_run_args(const PublishTarget& target);

// Runs `ffmpeg` with dry_run_args (standard input and output on /dev/null,
// standard error captured) and waits for its end, at most `limit`: then it
// is killed and the outcome says so. The error is the platform's text of a
// failed start.
Result<DryRunOutcome> run_stream_dry_run(const std::string& ffmpeg, const PublishTarget& target,
                                         std::chrono::milliseconds limit = kDryRunLimit);

// The last five lines of ffmpeg's error output (a final line feed starts no
// line; "\r\n" counts as one break), joined by " | ", with `key` masked
// wherever it appears; invalid UTF-8 is replaced.
std::string dry_run_error_tail(std::string_view error_output, std::string_view key);

// The answer of a dry run: its success text, or the failure text.
Result<std::string> judge_dry_run(const DryRunOutcome& outcome, std::string_view key);

}  // namespace orvex
