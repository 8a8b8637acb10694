#include "media/publish/carrier_timeline.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

#include "media/ffmpeg/secret_mask.hpp"
#include "platform/sys/tcp_delivery.hpp"

namespace orvex {
namespace carrier {

void PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void ParamsFree::operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }

}  // namespace carrier

using namespace carrier;

bool StreamCarrier::Shared::take_locked(const std::shared_ptr<const SegmentParams>& params, PacketPtr packet, Kind kind,
                                        std::int64_t out_dts, std::int64_t out_pts, std::int64_t duration_us) {
  std::int64_t& last = last_dts_us[kind == Kind::video ? 0 : 1];
  if (out_dts <= last) return false;
  last = out_dts;
  const Clock::time_point now = Clock::now();
  last_taken_at = now;
  const std::int64_t end_us = out_dts + std::max<std::int64_t>(duration_us, 0);
  timeline_end_us = std::max(timeline_end_us, end_us);
  if (kind == Kind::audio) {
    audio_end_us = end_us;
    last_sound_at = now;
  } else {
    last_picture_at = now;
    if (!first_picture_made_at) first_picture_made_at = now;
    pictures_made.push_back(now);
  }
  packet->dts = out_dts;
  packet->pts = std::max(out_pts, out_dts);
  packet->duration = duration_us;
  packet->stream_index = kind == Kind::video ? 0 : 1;
  push_locked(Item{params, std::move(packet), kind});
  return true;
}

void StreamCarrier::Shared::hand_sound_over_locked(std::uint64_t number) {
  if (!held_sound.empty()) {
    sound_offset_us = (audio_end_us == INT64_MIN ? 0 : audio_end_us) - held_sound.front().dts_us;
    for (HeldSound& held : held_sound)
      take_locked(held.item.params, std::move(held.item.packet), Kind::audio, held.dts_us + sound_offset_us,
                  held.pts_us + sound_offset_us, held.duration_us);
    held_sound.clear();
  }
  sound_on_air = number;
  sound_handover_us = INT64_MAX;
  changed.notify_all();
}

std::string StreamCarrier::Shared::masked(std::string_view text) const {
  std::lock_guard lock(secrets_mutex);
  return mask_secrets(text, secrets);
}

namespace {

// The pictures of `at` a second over the last `span` (over the time since
// `first`, while that is shorter), in hundredths; `at` loses what is older.
std::uint64_t rate_centi(std::deque<Clock::time_point>& at, const std::optional<Clock::time_point>& first,
                         Clock::time_point now, Clock::duration span) {
  while (!at.empty() && at.front() <= now - span) at.pop_front();
  if (!first) return 0;
  const Clock::duration counted_span = std::min<Clock::duration>(span, now - *first);
  // The first picture opens the span; those after it fill it.
  const auto counted =
      std::count_if(at.begin(), at.end(), [&](Clock::time_point t) { return t > now - counted_span; });
  const double span_s = std::chrono::duration<double>(counted_span).count();
  if (span_s < 0.25) return 0;
  return static_cast<std::uint64_t>(static_cast<double>(counted) / span_s * 100.0 + 0.5);
}

}  // namespace

void StreamCarrier::Shared::measure_picture_rate_locked(Clock::time_point now) {
  // What the ingest acknowledged is known up to the last look at the
  // connection: the span ends there, so that a measure taken between looks
  // (after each picture written, or by a monitor a busy machine holds back)
  // does not count the time since as a time without pictures.
  const std::uint64_t sent = rate_centi(pictures_sent, first_picture_sent_at, last_settled_at.value_or(now), kRateSpan);
  const std::uint64_t made = rate_centi(pictures_made, first_picture_made_at, now, kRateSpan);
  if (!options.stats) return;
  options.stats->picture_rate_centi.store(sent);
  options.stats->composed_rate_centi.store(made);
}

void StreamCarrier::Shared::settle_deliveries_locked() {
  const std::uint64_t before = frames_delivered;
  if (!socket) {
    frames_delivered = frames_written;
  } else if (auto progress = platform::sys::tcp_progress(*socket)) {
    const std::uint64_t taken = std::min(progress->acked, read_up_to.value_or(progress->acked));
    while (!checkpoints.empty() && checkpoints.front().first <= taken) {
      frames_delivered = std::max(frames_delivered, checkpoints.front().second);
      checkpoints.pop_front();
    }
  }
  // The rate counts a picture when the ingest has it. The ingest took the
  // pictures found now at some time since the last look: they are spread
  // over that time, so that a look delayed by a busy machine does not count
  // them as one burst.
  const Clock::time_point now = Clock::now();
  if (frames_delivered > before) {
    if (!first_picture_sent_at) first_picture_sent_at = now;
    const Clock::time_point from = last_settled_at.value_or(now);
    const auto count = static_cast<std::int64_t>(frames_delivered - before);
    for (std::int64_t n = 1; n <= count; ++n) pictures_sent.push_back(from + (now - from) * n / count);
  }
  last_settled_at = now;
  if (options.stats) options.stats->frames_sent.store(frames_delivered);
}

std::uint64_t StreamCarrier::Shared::frames_within_locked(std::uint64_t acked) const {
  std::uint64_t frames = frames_delivered;
  for (const auto& [bytes, written] : checkpoints) {
    if (bytes > acked) break;
    frames = std::max(frames, written);
  }
  return frames;
}

bool StreamCarrier::Shared::all_acknowledged_locked() const {
  if (!socket) return true;
  const auto progress = platform::sys::tcp_progress(*socket);
  return progress && progress->acked >= progress->written;
}

void StreamCarrier::Shared::set_phase(Phase p, std::string why, std::optional<StreamEnd> ended) {
  std::lock_guard lock(mutex);
  if (phase == Phase::stopped) return;
  phase = p;
  if (!why.empty()) cause = masked(why);
  if (ended) end = std::move(*ended);
  changed.notify_all();
}

bool StreamCarrier::Shared::wait_step(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, d, [&] { return stopping.load(); });
  return !stopping.load();
}

void StreamCarrier::Shared::drop(std::uint64_t n) {
  if (options.stats) options.stats->dropped_frames.fetch_add(n);
}

void StreamCarrier::Shared::push_locked(Item item) {
  if (item.kind == Kind::video) {
    const bool key = item.packet->flags & AV_PKT_FLAG_KEY;
    if (drop_to_keyframe && !key) {
      drop(1);
      return;
    }
    drop_to_keyframe = false;
    std::int64_t queued_us = queue.empty() ? 0 : item.packet->dts - queue.front().packet->dts;
    if (queued_us > kQueueLimitUs) {
      drop_to_keyframe = true;
      drop(1);
      return;
    }
  } else if (drop_to_keyframe) {
    return;
  }
  queue.push_back(std::move(item));
  changed.notify_all();
}

}  // namespace orvex
