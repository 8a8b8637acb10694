#include "media/publish/carrier_inlet.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "media/ffmpeg/nut_input.hpp"

namespace orvex::carrier {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 200ms;
// The sound on air has stopped when none came for this long.
constexpr auto kSoundStopped = 200ms;

}  // namespace

// Reads one composition's NUT stream to its end. Its packets go on with the
// stream's timeline once it is on air: from its first keyframe at or after
// picture `first_on_air`, when it is newer than the one on air; until then,
// and once a newer one is on, they are read and dropped.
void carry_composition(StreamCarrier::Shared& shared, int fd, std::uint64_t number, std::uint32_t first_on_air) {
  NutConnection connection{fd, &shared.stopping};
  auto opened = open_nut_input(connection, 64 * 1024);
  if (!opened) {
    // A composition whose ffmpeg never started writes nothing.
    if (!shared.stopping.load() && opened.message() != av_error_text(AVERROR_EOF))
      log::warn(kTarget, "A composition's stream could not be read: {}", opened.message());
    return;
  }
  NutInput input = std::move(*opened);

  int video_index = -1;
  int audio_index = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* par = input->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && video_index < 0) video_index = static_cast<int>(i);
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && audio_index < 0) audio_index = static_cast<int>(i);
  }
  if (video_index < 0) {
    log::warn(kTarget, "A composition's stream holds no video; left out");
    return;
  }
  auto params = std::make_shared<SegmentParams>();
  params->video.reset(avcodec_parameters_alloc());
  avcodec_parameters_copy(params->video.get(), input->streams[video_index]->codecpar);
  if (audio_index >= 0) {
    params->audio.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(params->audio.get(), input->streams[audio_index]->codecpar);
  }

  const std::int64_t frame_us = 1'000'000 / std::max<std::uint32_t>(shared.options.fps, 1);
  std::optional<std::int64_t> offset_us;        // video (and, at first, sound)
  std::optional<std::int64_t> audio_offset_us;  // the sound's, once it is placed
  std::int64_t keyframe_dts_us = 0;
  // Pictures read so far (without B-frames they come in the order they show).
  std::uint64_t pictures = 0;
  PacketPtr packet(av_packet_alloc());
  // Read to the end whether taken or not: a composition left unread would be
  // held up by its full pipe.
  while (!shared.stopping.load()) {
    if (av_read_frame(input.get(), packet.get()) < 0) break;
    const int index = packet->stream_index;
    if (index != video_index && index != audio_index) {
      av_packet_unref(packet.get());
      continue;
    }
    const Kind kind = index == video_index ? Kind::video : Kind::audio;
    const std::uint64_t picture = kind == Kind::video ? pictures++ : pictures;
    const AVRational tb = input->streams[index]->time_base;
    std::int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : dts;
    if (dts == AV_NOPTS_VALUE) {
      av_packet_unref(packet.get());
      continue;
    }
    const std::int64_t dts_us = av_rescale_q(dts, tb, AV_TIME_BASE_Q);
    const std::int64_t pts_us = av_rescale_q(pts, tb, AV_TIME_BASE_Q);
    const std::int64_t duration_us = av_rescale_q(packet->duration, tb, AV_TIME_BASE_Q);

    std::lock_guard lock(shared.mutex);
    if (shared.on_air > number) {
      // A newer one is on: this one has had its turn, but for its sound up
      // to where the new one's begins.
      if (shared.sound_on_air != number) break;
      if (kind != Kind::audio || !audio_offset_us) {
        av_packet_unref(packet.get());
        continue;
      }
      const std::int64_t out_dts = dts_us + *audio_offset_us;
      if (out_dts + duration_us / 2 >= shared.sound_handover_us) {
        shared.hand_sound_over_locked(shared.on_air);
        break;
      }
      PacketPtr out(av_packet_alloc());
      av_packet_move_ref(out.get(), packet.get());
      shared.take_locked(params, std::move(out), kind, out_dts, pts_us + *audio_offset_us, duration_us);
      continue;
    }
    if (shared.on_air < number) {
      // Goes on air at its first keyframe from `first_on_air` on; what
      // comes before it could not be decoded by a viewer, or shows what its
      // sources were while its ffmpeg started. One whose change-over was
      // given up before that never does.
      if (kind != Kind::video || !(packet->flags & AV_PKT_FLAG_KEY) || picture < first_on_air ||
          number <= shared.withdrawn_up_to) {
        av_packet_unref(packet.get());
        continue;
      }
      const Clock::time_point now = Clock::now();
      std::int64_t base = 0;
      // The one on air still runs (however late its packets come on a busy
      // machine): the new one continues it without a step.
      const bool continues = shared.on_air != 0 && !shared.on_air_ended;
      if (!shared.first_packet_at) {
        shared.first_packet_at = now;
      } else if (continues) {
        // One frame on from the last picture sent.
        base = std::max(shared.last_dts_us[0], shared.timeline_end_us - frame_us) + frame_us;
      } else {
        // A gap: the last picture was held for as long as it lasted, and
        // the timeline goes on by just that. A stream that fell behind real
        // time stays as far behind: catching up with the wall clock would
        // be a step of the whole backlog at the viewer.
        const std::int64_t gap_us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - shared.last_picture_at).count();
        const std::int64_t last_picture_us =
            shared.last_dts_us[0] == INT64_MIN ? shared.timeline_end_us : shared.last_dts_us[0];
        base = std::max(shared.timeline_end_us + frame_us, last_picture_us + std::max(gap_us, frame_us));
      }
      keyframe_dts_us = dts_us;
      offset_us = base - dts_us;
      // Sound the one before still sends is taken up to where this one's begins.
      if (!continues || now - shared.last_sound_at > kSoundStopped) shared.sound_on_air = 0;
      shared.held_sound.clear();
      shared.sound_handover_us = INT64_MAX;
      shared.on_air = number;
      shared.on_air_ended = false;
      shared.on_air_has_sound = params->audio != nullptr;
      shared.switched_at = now;
      ++shared.compositions;
      shared.changed.notify_all();
    }
    if (dts_us < keyframe_dts_us) {  // sound from before the first picture
      av_packet_unref(packet.get());
      continue;
    }
    if (kind == Kind::audio && shared.sound_on_air != number) {
      const std::int64_t placed = dts_us + *offset_us;
      if (shared.sound_on_air == 0 || shared.audio_end_us == INT64_MIN) {
        // No sound runs: this one's starts in step with its picture.
        shared.sound_on_air = number;
        shared.sound_offset_us = *offset_us;
      } else if (shared.held_sound.empty() && placed + duration_us / 2 <= shared.audio_end_us) {
        // Sent already by the one before.
        av_packet_unref(packet.get());
        continue;
      } else {
        if (shared.held_sound.empty()) shared.sound_handover_us = placed;
        PacketPtr held(av_packet_alloc());
        av_packet_move_ref(held.get(), packet.get());
        shared.held_sound.push_back({dts_us, pts_us, duration_us, Item{params, std::move(held), Kind::audio}});
        // The one before has reached it, stopped sending sound, or is too
        // slow to wait for.
        const Clock::time_point now = Clock::now();
        if (shared.audio_end_us + duration_us / 2 >= shared.sound_handover_us || now - shared.last_sound_at > kSoundStopped ||
            now - shared.switched_at > kSoundHandoverLimit)
          shared.hand_sound_over_locked(number);
        continue;
      }
    }
    if (kind == Kind::audio && !audio_offset_us) audio_offset_us = shared.sound_offset_us;
    const std::int64_t offset = kind == Kind::video ? *offset_us : *audio_offset_us;
    PacketPtr out(av_packet_alloc());
    av_packet_move_ref(out.get(), packet.get());
    shared.take_locked(params, std::move(out), kind, dts_us + offset, pts_us + offset, duration_us);
  }
  {
    std::lock_guard lock(shared.mutex);
    if (shared.on_air == number) shared.on_air_ended = true;
  }
  // What is left of a composition that had its turn is drained unread.
  if (!shared.stopping.load()) {
    std::uint8_t sink[64 * 1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
      if (shared.stopping.load()) break;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t n = ::read(fd, sink, sizeof sink);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }
}

bool wholly_on_air(const StreamCarrier::Shared& shared, std::uint64_t number) {
  if (shared.on_air < number) return false;
  if (shared.on_air > number || shared.sound_on_air >= number || !shared.on_air_has_sound) return true;
  return Clock::now() - shared.switched_at > kSoundHandoverLimit;
}

}  // namespace orvex::carrier
