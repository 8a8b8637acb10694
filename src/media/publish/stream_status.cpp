/*
 * Builds a fresh StreamStatus from the engine's stored status, the stream's start time and the
 * live counters, and derives its health from them. read_stream_status fills in the plain values
 * first, because stream_health judges the finished reconnect and degraded fields. The counters are
 * loaded one by one without a lock, so a read-out may mix values from slightly different moments.
 * Time comes through StatusClock, which lets a caller replace both clocks.
 */
#include "media/publish/stream_status.hpp"

#include "state/record_writing.hpp"

namespace orvex {

std::string_view stream_health_name(StreamHealth health) { 
  return schema::EnumNames<StreamHealth>::value[static_cast<std::size_t>(health)];
}

StatusClock StatusClock::system() {
  return StatusClock{
      [] { return std::chrono::steady_clock::now(); },
      []() -> std::optional<std::int64_t> {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        // Without a Unix time the age of the last reconnect stays absent, and stream_health then
        // does not report recovering on its account.
        if (since.count() < 0) return std::nullopt;
        return std::chrono::floor<std::chrono::seconds>(since).count();
      },
  };
}

StreamHealth stream_health(bool live, bool has_stats, std::uint32_t reconnect_count,
                           std::optional<std::uint64_t> last_reconnect_secs_ago, bool degraded, StreamHealth delivery) {
  if (!has_stats) return live ? StreamHealth::healthy : StreamHealth::offline;
  if (!live) return StreamHealth::offline;
  // The order ranks the verdicts: a degraded stream stays degraded even while it is also
  // recovering.
  if (degraded || delivery == StreamHealth::degraded) return StreamHealth::degraded;
  if (delivery == StreamHealth::recovering) return StreamHealth::recovering;
  if (reconnect_count == 0) return StreamHealth::healthy;
  // The age is in whole seconds, so 45 still reads as recovering and 46 as healthy.
  if (last_reconnect_secs_ago && *last_reconnect_secs_ago < 46) return StreamHealth::recovering;
  return StreamHealth::healthy;
}

StreamStatus read_stream_status(const StreamStatus& stored,
                                std::optional<std::chrono::steady_clock::time_point> stream_started_at,
                                const StreamStats* stats, const StatusClock& clock) {
  StreamStatus out;
  if (stream_started_at) {
    auto elapsed = clock.monotonic_now() - *stream_started_at;
    // A start at or after the present leaves the duration at 0; a negative value would wrap in the
    // unsigned cast.
    if (elapsed.count() > 0)
      out.duration_secs = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(elapsed).count());
  }
  out.live = stored.live;
  out.bitrate_kbps = stored.bitrate_kbps;
  out.rtmp_url = stored.rtmp_url;
  if (out.live) out.ingest = IngestState::connected;
  if (!stats) {
    out.health = stream_health(out.live, false, 0, std::nullopt, false);
    return out;
  }
  out.frames_sent = static_cast<std::uint32_t>(stats->frames_sent.load(std::memory_order_relaxed));
  const std::uint64_t dropped = stats->dropped_frames.load(std::memory_order_relaxed);
  const std::uint64_t before = stats->dropped_before_connection.load(std::memory_order_relaxed);
  out.dropped_frames = static_cast<std::uint32_t>(dropped);
  // With 120 dropped and 100 before the connection this gives 20. The two loads are separate, so a
  // larger `before` is possible and gives 0 rather than wrapping.
  out.dropped_since_reconnect = static_cast<std::uint32_t>(dropped > before ? dropped - before : 0);
  out.reconnect_count = static_cast<std::uint32_t>(stats->reconnect_count.load(std::memory_order_relaxed));
  out.degraded_silent_audio = stats->degraded_silent_audio.load(std::memory_order_relaxed);
  out.degraded_software_codec = stats->degraded_software_codec.load(std::memory_order_relaxed);
  if (out.live && stats->ingest_reconnecting.load(std::memory_order_relaxed)) out.ingest = IngestState::reconnecting;
  // To a tenth: 2997 hundredths read 30.0.
  const std::uint64_t centi = stats->picture_rate_centi.load(std::memory_order_relaxed);
  const std::uint64_t composed = stats->composed_rate_centi.load(std::memory_order_relaxed);
  if (out.live) {
    // Adding 5 before the whole-number division rounds to the nearest tenth: 2994 becomes 299,
    // then 29.9.
    out.fps = static_cast<float>((centi + 5) / 10) / 10.0f;
    out.composed_fps = static_cast<float>((composed + 5) / 10) / 10.0f;
  }
  const std::uint64_t last = stats->last_reconnect_unix_secs.load(std::memory_order_relaxed);
  if (last != 0) {
    if (auto now = clock.unix_now_secs()) {
      auto now_u = static_cast<std::uint64_t>(*now);
      // A wall clock set back behind the last reconnect gives an age of 0, which counts as just
      // reconnected.
      out.last_reconnect_secs_ago = now_u > last ? now_u - last : 0;
    }
  }
  out.health = stream_health(out.live, true, out.reconnect_count, out.last_reconnect_secs_ago,
                             out.degraded_silent_audio || out.degraded_software_codec,
                             stats->delivery.load(std::memory_order_relaxed));
  return out;
}

std::string stream_status_json(const StreamStatus& s) { return schema::compact_record_json(s); }

}  // namespace orvex
