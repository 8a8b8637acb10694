#include "media/publish/stream_dry_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "media/publish/ingest_peer.hpp"

namespace orvex {

std::vector<std::string> dry_run_args(const PublishTarget& target) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-re",
          "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30",
          "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo:sample_rate=48000",
          "-t", "10",
          "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
          "-b:v", "1800k", "-maxrate", "2200k", "-bufsize", "3600k",
          "-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2",
          "-f", "flv"};
  if (target.secure()) {
    // The ingest's certificate is checked before the key is sent.
    args.insert(args.end(), {"-tls_verify", "1"});
    if (const std::string trusted = ingest_trust_file(); !trusted.empty())
      args.insert(args.end(), {"-ca_file", trusted});
  }
  args.push_back(target.address());
  return args;
}

Result<DryRunOutcome> run_stream_dry_run(const std::string& ffmpeg, const PublishTarget& target,
                                         std::chrono::milliseconds limit) {
  using platform::sys::Stdio;
  auto child = platform::sys::ChildProcess::start(ffmpeg, dry_run_args(target),
                                                  {Stdio::null, Stdio::null, Stdio::pipe});
  if (!child) return std::move(child).error();
  platform::sys::UniqueFd err = child->take_stderr();
  DryRunOutcome outcome;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd p{err.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(err.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.error_output.append(buffer, static_cast<std::size_t>(n));
  }
  if (outcome.timed_out) (void)child->kill();
  auto status = child->wait();
  if (!status) return std::move(status).error();
  outcome.status = *status;
  return outcome;
}

std::string dry_run_error_tail(std::string_view error_output, std::string_view key) {
  const std::string text = mask_secret(utf8::lossy(error_output), key, kShownSecretMask);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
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

Result<std::string> judge_dry_run(const DryRunOutcome& outcome, std::string_view key) {
  const std::string tail = dry_run_error_tail(outcome.error_output, key);
  if (outcome.timed_out) {
    std::string text = fmt::format("Dry run timed out: no answer from the ingest within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(kDryRunLimit).count());
    if (!tail.empty()) text += " | " + tail;
    return fail(std::move(text));
  }
  if (outcome.status.success()) return std::string("Dry run succeeded (10s synthetic stream sent)");
  return fail("Dry run failed: " + tail);
}

}  // namespace orvex
