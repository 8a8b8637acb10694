/*
 * Tries a publish target by sending it a short generated stream, then words the result.
 * run_stream_dry_run goes through three waits in turn, each with its own bound from DryRunLimits:
 * the ingest's answer, ffmpeg making the stream, and the ingest taking the rest of it. The stage
 * that goes wrong decides DryRunOutcome::end, and the limits and ffmpeg's error output travel
 * along in the outcome. judge_dry_run works from that outcome alone, without a connection or a
 * process, and masks the target's secrets.
 */
#include "media/publish/stream_dry_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "media/publish/stream_carrier.hpp"

namespace orvex {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long long whole_seconds(std::chrono::milliseconds d) {
  // Adding half a second before the cut rounds to the nearest second: 1499 ms gives 1, 1500 ms
  // gives 2.
  return std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count();
}

// Reads what ffmpeg writes to its standard error for at most `step`; false
// once it has closed it.
bool read_error_output(platform::sys::UniqueFd& err, std::string& into, std::chrono::milliseconds step) {
  if (!err) return false;
  pollfd p{err.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(step.count()));
  // True means "ask again", not "something was read", so the caller has to keep its own deadline.
  if (ready <= 0) return true;  // nothing yet, or interrupted
  char buffer[4096];
  const ssize_t n = ::read(err.get(), buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  // End of file and a real read error are treated alike: the descriptor is closed, and later calls
  // return false at once.
  if (n <= 0) {
    err.reset();
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

std::vector<std::string> dry_run_args() {
  const std::string seconds = std::to_string(kDryRunLength.count());
  // -re reads the test picture at its own rate, so the ten seconds take about ten seconds to make;
  // DryRunLimits::make has to be longer than that. At 30 pictures a second, -g 60 puts a keyframe
  // at least every 2 s.
  return {"-hide_banner", "-loglevel", "warning", "-re",
          "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30",
          "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000",
          "-t", seconds,
          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-g", "60",
          "-b:v", "1800k", "-maxrate", "2200k", "-bufsize", "3600k",
          "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
          // Each packet goes to the publish as it is made.
          "-flush_packets", "1", "-f", "nut", "pipe:3"};
}

Result<DryRunOutcome> run_stream_dry_run(const std::string& ffmpeg, const PublishTarget& target, DryRunLimits limits) {
  DryRunOutcome outcome;
  outcome.limits = limits;
  CarrierOptions options(target);
  options.fps = 30;
  // A dry run that loses its connection has failed: it is not carried on.
  options.reconnect_window = std::chrono::seconds(0);
  // The ingest's answer comes first, before the test stream is made.
  options.connect_at_once = true;
  auto started = StreamCarrier::start(std::move(options));
  if (!started) return std::move(started).error();
  std::unique_ptr<StreamCarrier> carrier = std::move(*started);

  // First the ingest's answer.
  const Clock::time_point asked = Clock::now();
  const StreamCarrier::Phase answer = carrier->wait_until_settled(limits.accept);
  if (answer != StreamCarrier::Phase::live) {
    // The carrier may give up by itself at kAcceptLimit and then no longer reads as connecting, so
    // the time spent tells a timeout from a refusal. A failure that comes before the smaller of
    // the two bounds is start_failed; one at or after it counts as silence.
    const bool silent = answer == StreamCarrier::Phase::connecting ||
                        Clock::now() - asked >= std::min<Clock::duration>(StreamCarrier::kAcceptLimit, limits.accept);
    outcome.end = silent ? DryRunEnd::ingest_silent : DryRunEnd::start_failed;
    outcome.cause = carrier->cause();
    return outcome;
  }

  // From the answer on, this machine makes the test stream.
  const Clock::time_point answered = Clock::now();
  auto inlet = carrier->open_composition();
  if (!inlet) return std::move(inlet).error();
  using platform::sys::Stdio;
  auto child = platform::sys::ChildProcess::start(ffmpeg, dry_run_args(),
                                                  {Stdio::null, Stdio::null, Stdio::pipe, false, {inlet->write_end.get()}});
  // While this process kept a copy of the write end, the reader would see no end of file after
  // ffmpeg exits. It is closed before the start is checked, so a failed start leaves no writer
  // behind either.
  inlet->write_end.reset();  // ffmpeg holds it now: its end is the stream's end
  if (!child) return std::move(child).error();
  platform::sys::UniqueFd err = child->take_stderr();
  const Clock::time_point make_by = answered + limits.make;
  std::optional<platform::sys::ExitStatus> ended;
  // Each round looks at the publish first, then at the deadline, then reads for up to 100 ms, so a
  // lost publish is reported ahead of a late machine when both hold. The steady reading also keeps
  // ffmpeg from blocking on a full error pipe.
  for (;;) {
    const StreamCarrier::Phase phase = carrier->phase();
    if (phase == StreamCarrier::Phase::failed || phase == StreamCarrier::Phase::ended) {
      outcome.end = DryRunEnd::ingest_closed;
      outcome.cause = carrier->cause();
      break;
    }
    if (Clock::now() >= make_by) {
      outcome.end = DryRunEnd::machine_slow;
      break;
    }
    if (read_error_output(err, outcome.error_output, 100ms)) continue;
    // Its error output has closed: ffmpeg is ending.
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max<Clock::duration>(make_by - Clock::now(), 1ms)));
    if (!status) return std::move(status).error();
    // The wait was given the time left until make_by, and at least 1 ms; an empty status means
    // ffmpeg still runs.
    if (!*status) continue;  // past the bound: said by the next round
    ended = **status;
    break;
  }
  // Reached without a status when the publish broke or the time ran out; outcome.end is already
  // set. ffmpeg is killed and then waited for, so that no child process is left over, and the
  // status kept is that of the killed process.
  if (!ended) {
    (void)child->kill();
    auto status = child->wait();
    if (!status) return std::move(status).error();
    outcome.status = *status;
    return outcome;
  }
  outcome.status = *ended;
  // A failed ffmpeg is reported before any wait for delivery, since the stream it left is not the
  // whole test stream.
  if (!ended->success()) {
    outcome.end = DryRunEnd::encoder_failed;
    return outcome;
  }
  // The test stream is made; the ingest is to take the last of it.
  if (carrier->wait_delivered(limits.deliver)) {
    outcome.end = DryRunEnd::sent;
  } else {
    const StreamCarrier::Phase phase = carrier->phase();
    // Still live means the connection held but the last data was not taken in time; any other
    // phase means the publish was lost while waiting.
    outcome.end = phase == StreamCarrier::Phase::live ? DryRunEnd::ingest_slow : DryRunEnd::ingest_closed;
    outcome.cause = carrier->cause();
  }
  // Stopping comes after the delivery wait, so that the wait has a running publish to watch.
  carrier->stop();
  return outcome;
}

std::string dry_run_error_tail(std::string_view error_output, const std::vector<std::string>& secrets) {
  // Masking runs over the whole text before it is cut into lines, so a secret is matched before
  // any line is dropped. The views below point into this string, which has to outlive them.
  const std::string text = mask_secrets(utf8::lossy(error_output), secrets, kShownSecretMask);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text after the last line feed is a line of its own, while "a\nb\n" leaves rest empty after b
    // and gives just two lines.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += " | ";
    out += lines[i];
  }
  return out;
}

Result<std::string> judge_dry_run(const DryRunOutcome& outcome, const PublishTarget& target) {
  const std::string cause = target.masked(outcome.cause, kShownSecretMask);
  auto with_cause = [&](std::string text) {
    if (!cause.empty()) text += ": " + cause;
    return text;
  };
  // There is no default case; encoder_failed leaves the switch for the return at the end, where
  // ffmpeg's own last lines serve as the reason.
  switch (outcome.end) {
    case DryRunEnd::sent:
      return std::string("Dry run succeeded (10s synthetic stream sent)");
    case DryRunEnd::start_failed:
      return fail(with_cause("Dry run failed: the ingest did not take the publish"));
    case DryRunEnd::ingest_silent:
      // Names the smaller bound, the same one run_stream_dry_run measures silence against.
      return fail(fmt::format("Dry run timed out: no answer from the ingest within {} s",
                              whole_seconds(std::min<std::chrono::milliseconds>(
                                  outcome.limits.accept, StreamCarrier::kAcceptLimit))));
    case DryRunEnd::ingest_closed:
      return fail(with_cause("Dry run failed: the ingest closed the publish during the run"));
    case DryRunEnd::ingest_slow:
      return fail(fmt::format(
          "Dry run timed out: the ingest accepted the publish but did not take the test stream within {} s of its end",
          whole_seconds(outcome.limits.deliver)));
    case DryRunEnd::machine_slow: {
      std::string text = fmt::format(
          "Dry run timed out: this machine did not make the {} s test stream within {} s of the ingest's answer "
          "(the ingest answered in time)",
          kDryRunLength.count(), whole_seconds(outcome.limits.make));
      // ffmpeg's last lines may hint at why it was slow; without any, the sentence stands alone.
      if (const std::string tail = dry_run_error_tail(outcome.error_output, target.secrets()); !tail.empty())
        text += " | " + tail;
      return fail(std::move(text));
    }
    case DryRunEnd::encoder_failed:
      break;
  }
  return fail("Dry run failed: " + dry_run_error_tail(outcome.error_output, target.secrets()));
}

}  // namespace orvex
