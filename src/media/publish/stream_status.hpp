// The stream's state as the page and the diagnostics see it: StreamStatus with
// its health verdict, and the live statistics record StreamStats.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/record_schema.hpp"

namespace orvex {

enum class StreamHealth { offline, healthy, recovering, degraded };

// "offline", "healthy", "recovering", "degraded".
std::string_view stream_health_name(StreamHealth health);

// The connection to the ingest of a live stream: connected, or lost and
// being made again.
enum class IngestState { connected, reconnecting };

struct StreamStatus {
  bool live = false;
  StreamHealth health = StreamHealth::offline;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t frames_sent = 0;
  std::uint32_t dropped_frames = 0;
  std::uint32_t reconnect_count = 0;
  std::optional<std::uint64_t> last_reconnect_secs_ago;
  bool degraded_silent_audio = false;
  bool degraded_software_codec = false;
  std::uint64_t duration_secs = 0;
  std::optional<std::string> rtmp_url;
  // Absent when not live.
  std::optional<IngestState> ingest;
  // The pictures sent a second of wall time over the last 2 s: what the
  // ingest is getting; 0 when none were sent.
  float fps = 0;
  // While live, what keeps the programme from being as it should: a change
  // waiting to go on air, or a stream behind real time; absent otherwise.
  std::optional<std::string> on_air_note;
  // The frames dropped since the connection in use began carrying pictures:
  // the drops of an outage and of the wait for a new connection's first
  // keyframe are left out (they stay in dropped_frames).
  std::uint32_t dropped_since_reconnect = 0;
  // The pictures the composition on air made a second of wall time over the
  // last 2 s: below the output rate only when the machine cannot keep up,
  // where `fps` also falls when the delivery stalls; 0 when none were made.
  float composed_fps = 0;
  bool operator==(const StreamStatus&) const = default;
};

// Shared between its producer, the engine and the performance sample; every
// member is read and written whole without a lock.
struct StreamStats {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  // dropped_frames when the connection in use sent its first picture.
  std::atomic<std::uint64_t> dropped_before_connection{0};
  std::atomic<std::uint64_t> reconnect_count{0};
  std::atomic<std::uint64_t> last_reconnect_unix_secs{0};  // 0: never
  std::atomic<std::uint64_t> encode_time_us{0};
  // The stream's bit rate as ffmpeg measures it, whole kbit/s; 0 until known.
  std::atomic<std::uint64_t> bitrate_kbps{0};
  std::atomic<bool> degraded_silent_audio{false};
  std::atomic<bool> degraded_software_codec{false};
  // How the frames reach the ingest: healthy, recovering or degraded.
  std::atomic<StreamHealth> delivery{StreamHealth::healthy};
  // The connection to the ingest was lost and is being made again.
  std::atomic<bool> ingest_reconnecting{false};
  // The pictures sent a second of wall time of late, in hundredths; 0 when
  // none were sent.
  std::atomic<std::uint64_t> picture_rate_centi{0};
  // The pictures taken from the composition a second of late, in hundredths.
  std::atomic<std::uint64_t> composed_rate_centi{0};
};

// The clocks the read-out consults; tests put their own in place.
struct StatusClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  // Unix time in whole seconds (rounded down); nothing when the clock reads before 1970.
  std::function<std::optional<std::int64_t>()> unix_now_secs;

  static StatusClock system();
};

// The health rule: offline when not live; healthy without statistics;
// otherwise degraded on either flag or when the delivery to the ingest is
// degraded, recovering while the delivery recovers or within 45 s of the
// last reconnect, else healthy.
StreamHealth stream_health(bool live, bool has_stats, std::uint32_t reconnect_count,
                           std::optional<std::uint64_t> last_reconnect_secs_ago, bool degraded,
                           StreamHealth delivery = StreamHealth::healthy);

// A fresh read-out from the engine's stored status (live, bitrate and url are
// taken from it), the start of the running stream and its statistics. While
// live, `ingest` is reconnecting when the statistics say so, else connected;
// `fps` and `composed_fps` are the statistics' picture rates to a tenth.
StreamStatus read_stream_status(const StreamStatus& stored,
                                std::optional<std::chrono::steady_clock::time_point> stream_started_at,
                                const StreamStats* stats, const StatusClock& clock = StatusClock::system());

// The compact JSON object of the get_stream_status result: the members in
// declaration order, absent values as null.
std::string stream_status_json(const StreamStatus& status);

}  // namespace orvex

// The reply table of the record above: its keys in declaration order, written by
// state/record_writing.hpp.
namespace orvex::schema {

template <>
struct EnumNames<StreamHealth> {
  static constexpr std::array<std::string_view, 4> value{"offline", "healthy", "recovering", "degraded"};
};

template <>
struct EnumNames<IngestState> {
  static constexpr std::array<std::string_view, 2> value{"connected", "reconnecting"};
};

template <>
struct RecordTable<StreamStatus> {
  static constexpr auto value = record<StreamStatus>(
      "struct StreamStatus",
      member("live", &StreamStatus::live),
      member("health", &StreamStatus::health),
      member("bitrate_kbps", &StreamStatus::bitrate_kbps),
      member("frames_sent", &StreamStatus::frames_sent),
      member("dropped_frames", &StreamStatus::dropped_frames),
      member("reconnect_count", &StreamStatus::reconnect_count),
      member("last_reconnect_secs_ago", &StreamStatus::last_reconnect_secs_ago),
      member("degraded_silent_audio", &StreamStatus::degraded_silent_audio),
      member("degraded_software_codec", &StreamStatus::degraded_software_codec),
      member("duration_secs", &StreamStatus::duration_secs),
      member("rtmp_url", &StreamStatus::rtmp_url),
      member("ingest", &StreamStatus::ingest),
      member("fps", &StreamStatus::fps),
      member("on_air_note", &StreamStatus::on_air_note),
      member("dropped_since_reconnect", &StreamStatus::dropped_since_reconnect),
      member("composed_fps", &StreamStatus::composed_fps));
};

}  // namespace orvex::schema
