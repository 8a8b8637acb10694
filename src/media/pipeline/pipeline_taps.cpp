#include "media/pipeline/pipeline_taps.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "media/pipeline/ffmpeg_log.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

constexpr auto kAcceptStep = 200ms;

bool run_over(const FfmpegRunWatch& watch) { return watch.stopping.load() || watch.ended.load(); }

// The one connection ffmpeg makes, or nothing when the run is over first.
std::optional<platform::sys::TcpConnection> accept_while_running(platform::sys::LoopbackListener& listener, const FfmpegRunWatch& watch) {
  while (!run_over(watch)) {
    auto got = listener.accept_for(kAcceptStep);
    if (!got) return std::nullopt;
    if (got->has_value()) return std::move(**got);
  }
  return std::nullopt;
}

// Fills `buffer` whole; false at the end of the stream or on an error.
bool read_exact(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string FfmpegRunWatch::cause() const {
  std::string why = cause_.why();
  return why.empty() ? "no error output" : why;
}

void FfmpegRunWatch::note_line(const std::string& masked_line, bool is_error) {
  cause_.note(masked_line, masked_line, is_error);
}

void watched_ffmpeg_log_thread(platform::sys::UniqueFd ffmpeg_stderr, std::shared_ptr<FfmpegRunWatch> watch) {
  constexpr std::string_view kPrefix = "[ffmpeg] ";
  ffmpeg_log_thread(std::move(ffmpeg_stderr), watch->secret, [&](const FfmpegLogLine& out) {
    std::string bare = out.message.substr(std::min(out.message.size(), kPrefix.size()));
    // Progress updates end in a lone carriage return; keep the newest one.
    if (auto cr = bare.rfind('\r'); cr != std::string::npos) bare.erase(0, cr + 1);
    watch->note_line(bare, out.level == log::Level::warn);
  });
  watch->ended.store(true);
  if (watch->live && !watch->stopping.load())
    log::warn(kMediaLogTarget, "Stream ended: ffmpeg exited on its own ({})", watch->cause());
}

void recording_feed_thread(platform::sys::LoopbackListener listener, RecordingFeed feed, std::shared_ptr<FfmpegRunWatch> watch) {
  auto connection = accept_while_running(listener, *watch);
  if (!connection) return;
  const std::size_t frame_bytes = recording_picture_bytes(feed.width, feed.height);
  for (;;) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(frame_bytes);
    if (!read_exact(connection->fd(), bytes->data(), frame_bytes)) break;
    CaptureFrame frame{std::chrono::steady_clock::now(), std::move(bytes), feed.width, feed.height, true};
    // A recording that ended by itself is read on until the run ends: an
    // output that stopped being read would stop the whole programme.
    if (feed.frames.is_closed()) continue;
    // Never waited for: a recording that writes slower than the programme
    // comes loses pictures, and the composition (with it the stream) goes on.
    OfferResult sent = feed.frames.try_send(std::move(frame));
    if (sent == OfferResult::closed) continue;
    if (sent == OfferResult::full && feed.stats) feed.stats->frames_dropped.fetch_add(1);
  }
}

}  // namespace orvex
