// The stream's timeline and what else the carrier's parts share
// (StreamCarrier::Shared): the packets placed on it, the queue to the
// writer, the phase and end of the publish, the pictures written and
// delivered, the keys to mask.
//
// Lock: `mutex` (with `changed`) guards every field but the atomics and the
// secrets; `secrets_mutex` guards the secrets alone and is taken after
// `mutex`, never before. Threads: each "orvex-carrier-in" holds `mutex` while
// it places one packet (take_locked, hand_sound_over_locked);
// "orvex-carrier-out" while it takes the next packet or a waiting publish
// and counts a picture written; "orvex-carrier-mon" while it settles what
// was delivered and the picture rate; the carrier's owner in each of
// StreamCarrier's calls. `stopping` and `give_up_at` are read by all without
// a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/media_log.hpp"
#include "media/publish/stream_carrier.hpp"

struct AVPacket;
struct AVCodecParameters;

namespace orvex {
namespace carrier {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = kPipelineLogTarget;
// At most this much of the programme waits for the ingest; beyond it video
// is dropped up to the next keyframe.
inline constexpr std::int64_t kQueueLimitUs = 3'000'000;
// The picture rate is measured over the pictures written within this span of wall time.
inline constexpr std::chrono::milliseconds kRateSpan{2000};

struct PacketFree {
  void operator()(AVPacket* p) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct ParamsFree {
  void operator()(AVCodecParameters* p) const;
};
using ParamsPtr = std::unique_ptr<AVCodecParameters, ParamsFree>;

// What one composition sends: its video and (if any) sound parameters.
struct SegmentParams {
  ParamsPtr video;
  ParamsPtr audio;
};

enum class Kind { video, audio };

struct Item {
  std::shared_ptr<const SegmentParams> params;  // the composition the packet belongs to
  PacketPtr packet;                             // timestamps in microseconds
  Kind kind = Kind::video;
};

class Publish;

}  // namespace carrier

struct StreamCarrier::Shared {
  using Clock = carrier::Clock;
  using Item = carrier::Item;
  using Kind = carrier::Kind;

  CarrierOptions options;

  std::atomic<bool> stopping{false};
  // Past this instant (nanoseconds of the steady clock) the library's
  // blocking calls give up; 0: no limit.
  std::atomic<std::int64_t> give_up_at{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Phase phase = Phase::connecting;
  std::string cause;
  // Why the publish ended (failed or ended), in one sentence.
  StreamEnd end{StreamEndCause::ingest_unreachable, "The stream ended: the ingest could not be reached."};
  std::deque<Item> queue;
  bool drop_to_keyframe = false;
  std::uint64_t compositions = 0;
  // Every key and credential published with so far: masked in every text given out.
  std::vector<std::string> secrets;
  // A publish to a new target, accepted there, that the writer takes over
  // at the next keyframe.
  std::unique_ptr<carrier::Publish> next_publish;

  // The stream's timeline, written by the reader of the composition on air
  // (under `mutex`).
  std::uint64_t compositions_opened = 0;
  std::uint64_t on_air = 0;  // the composition whose packets are taken; 0: none yet
  // Compositions up to this number that had not gone on air when their
  // change-over was given up: they never go on air.
  std::uint64_t withdrawn_up_to = 0;
  std::optional<Clock::time_point> first_packet_at;
  Clock::time_point last_taken_at;
  // When the last picture was taken, on the wall clock.
  Clock::time_point last_picture_at;
  std::int64_t timeline_end_us = 0;
  std::int64_t audio_end_us = INT64_MIN;  // where the sound sent so far ends
  std::int64_t last_dts_us[2] = {INT64_MIN, INT64_MIN};
  // The sound changes over on its own: the old composition's is taken until
  // it reaches where the new one's begins (`sound_handover_us`), the new
  // one's waiting meanwhile in `held_sound`; then the new one's follows on
  // from the end of the old one's.
  std::uint64_t sound_on_air = 0;
  std::int64_t sound_handover_us = INT64_MAX;
  std::int64_t sound_offset_us = 0;  // of the composition whose sound is on air
  struct HeldSound {
    std::int64_t dts_us, pts_us, duration_us;
    Item item;
  };
  std::deque<HeldSound> held_sound;
  Clock::time_point last_sound_at;
  Clock::time_point switched_at;
  bool on_air_has_sound = false;
  // The composition on air has come to the end of its stream (its ffmpeg ended).
  bool on_air_ended = false;

  // Sends one packet with its place on the stream's timeline (the caller
  // holds the mutex); false when it would not go forward.
  bool take_locked(const std::shared_ptr<const carrier::SegmentParams>& params, carrier::PacketPtr packet, Kind kind,
                   std::int64_t out_dts, std::int64_t out_pts, std::int64_t duration_us);

  // The held sound of composition `number` goes on air, following on from
  // the end of the sound sent so far.
  void hand_sound_over_locked(std::uint64_t number);

  mutable std::mutex secrets_mutex;
  std::string masked(std::string_view text) const;

  // Delivery: the socket of the publish, and the byte position each video
  // frame ended at on it (guarded by `mutex`).
  std::optional<int> socket;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> checkpoints;  // bytes written, frames written up to there
  std::uint64_t frames_written = 0;
  std::uint64_t frames_delivered = 0;
  // How far the ingest's program has read the connection, by its answers
  // (IngestReach, set by the monitor); nothing: as far as its kernel
  // acknowledged.
  std::optional<std::uint64_t> read_up_to;
  // When each picture of the last kRateSpan was acknowledged, and the stream's first.
  std::deque<Clock::time_point> pictures_sent;
  std::optional<Clock::time_point> first_picture_sent_at;
  std::optional<Clock::time_point> last_settled_at;  // the last look at what the ingest acknowledged
  // When each picture of the last kRateSpan came from the composition on
  // air, and the stream's first: the machine's own pace, whatever the
  // delivery does with them.
  std::deque<Clock::time_point> pictures_made;
  std::optional<Clock::time_point> first_picture_made_at;

  // The pictures acknowledged a second of wall time over the last kRateSpan
  // (over the time since the first, while that is shorter): what the ingest
  // gets, below the output's rate when the stream falls behind or stalls, or
  // when the ingest takes less than is written to it; and the same of the
  // pictures taken from the composition, below the rate only when the
  // machine falls behind (the caller holds the mutex).
  void measure_picture_rate_locked(Clock::time_point now);

  // Counts the frames whose bytes the ingest has taken, as far as
  // `read_up_to` and its kernel's acknowledgement both reach (the caller
  // holds the mutex); without a known socket, every frame written.
  void settle_deliveries_locked();
  // The ingest's kernel has acknowledged every byte written (the caller
  // holds the mutex); true without a known socket.
  bool all_acknowledged_locked() const;
  // The frames whose bytes are within `acked`, whether the ingest's program
  // has read them or not (the caller holds the mutex).
  std::uint64_t frames_within_locked(std::uint64_t acked) const;

  explicit Shared(CarrierOptions o);
  ~Shared();

  void set_phase(Phase p, std::string why = {}, std::optional<StreamEnd> ended = std::nullopt);

  bool wait_step(std::chrono::milliseconds d);

  void drop(std::uint64_t n);

  void push_locked(Item item);
};

}  // namespace orvex
