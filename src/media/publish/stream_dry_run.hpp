// The stream dry run: ten seconds of a generated test picture and silence
// sent to a publish address, to try a destination before going live.
//
// It goes out the way a live stream does: the studio's own publish
// (StreamCarrier) connects to the ingest, and once the ingest has accepted
// the publish an ffmpeg encodes the test stream and writes it as NUT into the
// carrier's pipe. The ffmpeg is given no address: no argument or variable of
// any process carries the key or a credential of the address.
//
// Its limits count from the ingest's answer, so that the answer says which
// side was late: the ingest (it did not accept the publish within the
// carrier's bound, or did not take what was sent), or this machine (its
// ffmpeg did not make the ten seconds in time).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "platform/sys/child_process.hpp"

namespace orvex {

// The length of the test stream.
inline constexpr std::chrono::seconds kDryRunLength{10};

struct DryRunLimits {
  // The ingest's bound to answer the publish; past the carrier's own
  // (StreamCarrier::kAcceptLimit), which answers first with why it did not.
  std::chrono::milliseconds accept{11000};
  // From the ingest's answer, this machine's bound to make the test stream.
  std::chrono::milliseconds make{15000};
  // From the test stream's end, the ingest's bound to take all of it.
  std::chrono::milliseconds deliver{5000};
};

enum class DryRunEnd {
  sent,             // made, written and acknowledged by the ingest
  start_failed,     // the publish could not start (refused, unreachable)
  ingest_silent,    // no answer to the publish within DryRunLimits::accept
  ingest_closed,    // the connection broke during the run
  ingest_slow,      // the ingest did not take the stream within DryRunLimits::deliver
  machine_slow,     // ffmpeg did not make the stream within DryRunLimits::make
  encoder_failed,   // ffmpeg ended with a failure
};

struct DryRunOutcome {
  DryRunEnd end = DryRunEnd::sent;
  std::string cause;                 // the publish's error text, secrets masked
  platform::sys::ExitStatus status;  // ffmpeg's, when it ended
  std::string error_output;          // ffmpeg's standard error, whole
  DryRunLimits limits;
};

// ffmpeg's arguments for the test stream, written as NUT to its descriptor 3.
std::vector<std::string> dry_run_args();

// Publishes the target with a StreamCarrier (no reconnect), and once the
// ingest accepted, runs `ffmpeg` with dry_run_args into it (standard input
// and output on /dev/null, standard error captured) and waits for the ingest
// to have taken all of it. The error is the platform's text of ffmpeg's
// failed start, or of a publish that could not be set up.
Result<DryRunOutcome> run_stream_dry_run(const std::string& ffmpeg, const PublishTarget& target,
                                         DryRunLimits limits = {});

// The last five lines of ffmpeg's error output (a final line feed starts no
// line; "\r\n" counts as one break), joined by " | ", with each of `secrets`
// masked wherever it appears; invalid UTF-8 is replaced.
std::string dry_run_error_tail(std::string_view error_output, const std::vector<std::string>& secrets);

// The answer of a dry run: its success text, or the failure text naming the
// late side; every secret of the target masked.
Result<std::string> judge_dry_run(const DryRunOutcome& outcome, const PublishTarget& target);

}  // namespace orvex
