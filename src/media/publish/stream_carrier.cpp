#include "media/publish/stream_carrier.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "media/ffmpeg/nut_input.hpp"
#include "media/ffmpeg/ffmpeg_log.hpp"
#include "media/publish/delivery_health.hpp"
#include "media/publish/ingest_peer.hpp"
#include "media/publish/ingest_refusal.hpp"
#include "media/ffmpeg/secret_mask.hpp"
#include "platform/sys/output_pipe.hpp"
#include "platform/sys/tcp_delivery.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = kPipelineLogTarget;
constexpr auto kPollStep = 200ms;
constexpr auto kMonitorStep = 250ms;
// At most this much of the programme waits for the ingest; beyond it video
// is dropped up to the next keyframe.
constexpr std::int64_t kQueueLimitUs = 3'000'000;
// A stop lets the last writes and the close take this long.
constexpr auto kCloseGrace = 1000ms;
constexpr auto kReconnectPause = 1000ms;
// A connection made again that is lost before it carried this much of the
// programme was lost right after its reconnect (its wall time says little: on
// a busy machine a connection may take seconds to carry one); after
// kUnstableLimit such in a row the stream ends. One that stayed up for
// kHeldTime held, however little it carried.
constexpr std::chrono::microseconds kHeldMedia = 5s;
constexpr auto kHeldTime = 60s;
constexpr int kUnstableLimit = 3;
// The picture rate is measured over the pictures written within this span of wall time.
constexpr auto kRateSpan = 2000ms;
// The muxer's refusals on one connection that are logged one by one.
constexpr int kRefusalsLogged = 10;
constexpr std::chrono::seconds kAcceptLimit = StreamCarrier::kAcceptLimit;
constexpr std::uint16_t kRtmpPort = 1935;
constexpr std::uint16_t kRtmpsPort = 443;
// A composition's pipe holds this much of its programme (about a second at
// a stream's rates) while the reader is busy.
constexpr std::size_t kCompositionPipeBytes = 1 << 20;
// The sound on air has stopped when none came for this long.
constexpr auto kSoundStopped = 200ms;
// A new composition's sound waits at most this long after its picture went
// on air for the one before to reach it.
constexpr auto kSoundHandoverLimit = 500ms;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct ParamsFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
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

// The library's own messages of the thread that writes to the ingest go to
// that carrier; a message of any other thread is left out.
thread_local std::function<void(const std::string&)>* t_library_lines = nullptr;

void library_log(void* avcl, int level, const char* format, va_list args) {
  const bool error = level <= AV_LOG_ERROR && t_library_lines;
  if (!error && !ingest_refusal_listening()) return;
  char line[1024];
  int print_prefix = 0;  // without the "[rtmp @ 0x...]" context
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  hear_library_line(text, level <= AV_LOG_ERROR);
  if (error && !text.empty()) (*t_library_lines)(text);
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    av_log_set_callback(&library_log);
  });
}

std::uint16_t ingest_port(std::string_view address) {
  const bool secure = address.starts_with("rtmps://");
  std::string_view rest = address.substr(secure ? 8 : 7);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon);
  } else {
    rest = {};
  }
  if (rest.size() > 1 && rest.front() == ':') {
    unsigned v = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return secure ? kRtmpsPort : kRtmpPort;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return secure ? kRtmpsPort : kRtmpPort;
    }
    return static_cast<std::uint16_t>(v);
  }
  return secure ? kRtmpsPort : kRtmpPort;
}

bool same_extradata(const AVCodecParameters* a, const AVCodecParameters* b) {
  if (!a || !b) return a == b;
  return a->extradata_size == b->extradata_size &&
         (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, static_cast<std::size_t>(a->extradata_size)) == 0);
}

}  // namespace

namespace {
class Publish;
}  // namespace

struct StreamCarrier::Shared {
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
  std::unique_ptr<Publish> next_publish;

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
  bool take_locked(const std::shared_ptr<const SegmentParams>& params, PacketPtr packet, Kind kind,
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
    }
    packet->dts = out_dts;
    packet->pts = std::max(out_pts, out_dts);
    packet->duration = duration_us;
    packet->stream_index = kind == Kind::video ? 0 : 1;
    push_locked(Item{params, std::move(packet), kind});
    return true;
  }

  // The held sound of composition `number` goes on air, following on from
  // the end of the sound sent so far.
  void hand_sound_over_locked(std::uint64_t number) {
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

  mutable std::mutex secrets_mutex;
  std::string masked(std::string_view text) const {
    std::lock_guard lock(secrets_mutex);
    return mask_secrets(text, secrets);
  }

  // Delivery: the socket of the publish, and the byte position each video
  // frame ended at on it (guarded by `mutex`).
  std::optional<int> socket;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> checkpoints;  // bytes written, frames written up to there
  std::uint64_t frames_written = 0;
  std::uint64_t frames_delivered = 0;
  // When each picture of the last kRateSpan was written, and the stream's first.
  std::deque<Clock::time_point> pictures_sent;
  std::optional<Clock::time_point> first_picture_sent_at;

  // The pictures written a second of wall time over the last kRateSpan (over
  // the time since the first, while that is shorter): what the ingest gets,
  // below the output's rate when the stream falls behind or stalls (the
  // caller holds the mutex).
  void measure_picture_rate_locked(Clock::time_point now) {
    while (!pictures_sent.empty() && pictures_sent.front() <= now - kRateSpan) pictures_sent.pop_front();
    if (!options.stats) return;
    double rate = 0;
    if (first_picture_sent_at) {
      const Clock::duration span = std::min<Clock::duration>(kRateSpan, now - *first_picture_sent_at);
      // The first picture opens the span; those after it fill it.
      const auto counted = std::count_if(pictures_sent.begin(), pictures_sent.end(),
                                         [&](Clock::time_point at) { return at > now - span; });
      const double span_s = std::chrono::duration<double>(span).count();
      if (span_s >= 0.25) rate = static_cast<double>(counted) / span_s;
    }
    options.stats->picture_rate_centi.store(static_cast<std::uint64_t>(rate * 100.0 + 0.5));
  }

  // Counts the frames whose bytes the ingest has acknowledged (the caller
  // holds the mutex); without a known socket, every frame written.
  void settle_deliveries_locked() {
    if (!socket) {
      frames_delivered = frames_written;
    } else if (auto progress = platform::sys::tcp_progress(*socket)) {
      while (!checkpoints.empty() && checkpoints.front().first <= progress->acked) {
        frames_delivered = std::max(frames_delivered, checkpoints.front().second);
        checkpoints.pop_front();
      }
    }
    if (options.stats) options.stats->frames_sent.store(frames_delivered);
  }

  explicit Shared(CarrierOptions o) : options(std::move(o)) { secrets = options.target.secrets(); }
  ~Shared();

  void set_phase(Phase p, std::string why = {}, std::optional<StreamEnd> ended = std::nullopt) {
    std::lock_guard lock(mutex);
    if (phase == Phase::stopped) return;
    phase = p;
    if (!why.empty()) cause = masked(why);
    if (ended) end = std::move(*ended);
    changed.notify_all();
  }

  bool wait_step(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, d, [&] { return stopping.load(); });
    return !stopping.load();
  }

  void drop(std::uint64_t n) {
    if (options.stats) options.stats->dropped_frames.fetch_add(n);
  }

  void push_locked(Item item) {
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
};

namespace {

int interrupt_callback(void* opaque) {
  auto* shared = static_cast<StreamCarrier::Shared*>(opaque);
  const std::int64_t limit = shared->give_up_at.load();
  if (limit == 0) return 0;
  return Clock::now().time_since_epoch().count() >= limit ? 1 : 0;
}

// Reads one composition's NUT stream to its end. Its packets go on with the
// stream's timeline once it is on air: from its first keyframe, when it is
// newer than the one on air; until then, and once a newer one is on, they
// are read and dropped.
void carry_composition(StreamCarrier::Shared& shared, int fd, std::uint64_t number) {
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
      // Goes on air at its first keyframe; what comes before it could not
      // be decoded by a viewer. One whose change-over was given up before
      // that never does.
      if (kind != Kind::video || !(packet->flags & AV_PKT_FLAG_KEY) || number <= shared.withdrawn_up_to) {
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

struct OutputFree {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// What became of a packet handed to a connection.
enum class Written {
  sent,     // written (or left out on purpose)
  refused,  // the muxer refused it: left out, logged, the connection goes on
  lost,     // the connection broke
};

std::string_view kind_name(Kind kind) { return kind == Kind::video ? "picture" : "sound"; }

// The sending side of one connection to the ingest. Each connection is a
// stream of its own to the ingest: its header and codec headers first, then
// a keyframe, and nothing timed before that keyframe (the muxer times the
// connection from its first packet and refuses anything earlier).
class Publish {
 public:
  Publish(StreamCarrier::Shared& shared, PublishTarget target) : shared_(shared), target_(std::move(target)) {}

  // Connects and has the publish accepted; the library's error text when not.
  // activate() then makes it the connection whose delivery is counted.
  // `until`, if given, bounds this open alone.
  Result<void> open(std::optional<Clock::time_point> until = std::nullopt) {
    own_give_up_at_.store(until ? until->time_since_epoch().count() : 0);
    struct Clear {
      std::atomic<std::int64_t>& at;
      ~Clear() { at.store(0); }
    } clear{own_give_up_at_};
    AVFormatContext* raw = nullptr;
    const std::string& address = target_.address();
    if (int rc = avformat_alloc_output_context2(&raw, nullptr, "flv", address.c_str()); rc < 0 || !raw)
      return fail(av_error_text(rc));
    out_.reset(raw);
    out_->interrupt_callback = {&Publish::interrupted, this};
    const std::vector<int> before = platform::sys::open_descriptors();
    last_line_.clear();
    // Only an RTMP(S) ingest, never a file or another protocol; over TLS
    // only one whose certificate is trusted and names the address's host.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "rtmp,rtmps,tcp,tls", 0);
    if (target_.secure()) {
      av_dict_set(&options, "tls_verify", "1", 0);
      if (const std::string trusted = ingest_trust_file(); !trusted.empty())
        av_dict_set(&options, "ca_file", trusted.c_str(), 0);
    }
    IngestRefusal refusal;  // hears the library's lines of the open
    int rc = avio_open2(&out_->pb, address.c_str(), AVIO_FLAG_WRITE, &out_->interrupt_callback, &options);
    av_dict_free(&options);
    if (rc < 0) {
      out_.reset();
      // No connection was made at all (else the ingest was there and ended
      // the handshake or refused the publish).
      not_reached_ = rc == AVERROR(ECONNREFUSED) || rc == AVERROR(ETIMEDOUT) || rc == AVERROR(EHOSTUNREACH) ||
                     rc == AVERROR(ENETUNREACH) || rc == AVERROR(ENETDOWN) || rc == AVERROR_EXIT ||
                     last_line_.find("resolve") != std::string::npos;
      return fail(target_.masked(
          refusal.explain(last_line_.empty() ? av_error_text(rc) : last_line_ + " (" + av_error_text(rc) + ")")));
    }
    socket_ = platform::sys::new_tcp_socket_to(before, ingest_port(address));
    header_written_ = false;
    need_keyframe_ = true;
    start_dts_us_.reset();
    last_video_dts_us_.reset();
    pictures_ = 0;
    resync_video_ = false;
    early_sound_told_ = false;
    refusals_ = 0;
    return success();
  }

  void activate() {
    active_ = true;
    std::lock_guard lock(shared_.mutex);
    shared_.socket = socket_;
    shared_.checkpoints.clear();
  }

  const PublishTarget& target() const { return target_; }

  // Writes one packet: sent, refused by the muxer (left out and logged) or
  // lost with the connection.
  Written write(Item& item) {
    AVPacket* packet = item.packet.get();
    if (item.kind == Kind::video && need_keyframe_) {
      if (!(packet->flags & AV_PKT_FLAG_KEY)) {
        shared_.drop(1);
        return Written::sent;
      }
      need_keyframe_ = false;
      if (!start_dts_us_) start_dts_us_ = packet->dts;
    }
    if (item.kind == Kind::video && resync_video_) {
      if (!(packet->flags & AV_PKT_FLAG_KEY)) {
        shared_.drop(1);
        return Written::sent;
      }
      resync_video_ = false;
    }
    if (item.kind == Kind::audio && need_keyframe_) return Written::sent;
    // Sound from before the connection's first picture (the sound runs on a
    // timeline of its own and may trail the picture by a little).
    if (item.kind == Kind::audio && start_dts_us_ && packet->dts < *start_dts_us_) {
      if (!early_sound_told_)
        log::info(kTarget, "Sound from before this connection's first picture left out (dts {} ms, the picture's {} ms)",
                  packet->dts / 1000, *start_dts_us_ / 1000);
      early_sound_told_ = true;
      return Written::sent;
    }
    if (!header_written_) {
      if (!write_header(*item.params)) return Written::lost;
    }
    if (item.kind == Kind::audio && !has_audio_) return Written::sent;
    AVStream* stream = out_->streams[item.kind == Kind::video ? 0 : 1];
    if (item.kind == Kind::video && !same_extradata(item.params->video.get(), video_params_.get())) {
      // A composition of another size: the new sequence header goes with its first picture.
      const AVCodecParameters* par = item.params->video.get();
      if (std::uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA,
                                                       static_cast<std::size_t>(par->extradata_size)))
        std::memcpy(side, par->extradata, static_cast<std::size_t>(par->extradata_size));
      video_params_.reset(avcodec_parameters_alloc());
      avcodec_parameters_copy(video_params_.get(), par);
    }
    const std::int64_t dts_us = packet->dts;
    const std::int64_t pts_us = packet->pts;
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(packet, AV_TIME_BASE_Q, stream->time_base);
    packet->stream_index = stream->index;
    const int rc = av_write_frame(out_.get(), packet);
    if (out_->pb->error < 0) {
      error_ = av_error_text(out_->pb->error);
      return Written::lost;
    }
    if (rc < 0) {
      // Not the connection's: the muxer would not take this packet.
      refused(item.kind, key, dts_us, pts_us, rc);
      if (item.kind == Kind::video) resync_video_ = true;  // the pictures up to the next keyframe would not decode
      return Written::refused;
    }
    avio_flush(out_->pb);
    if (out_->pb->error < 0) {
      error_ = av_error_text(out_->pb->error);
      return Written::lost;
    }
    if (item.kind == Kind::video) {
      last_video_dts_us_ = dts_us;
      if (pictures_++ == 0 && shared_.options.stats)
        // The connection carries pictures: what was dropped before is the past's.
        shared_.options.stats->dropped_before_connection.store(shared_.options.stats->dropped_frames.load());
      std::lock_guard lock(shared_.mutex);
      ++shared_.frames_written;
      const Clock::time_point now = Clock::now();
      if (!shared_.first_picture_sent_at) shared_.first_picture_sent_at = now;
      shared_.pictures_sent.push_back(now);
      shared_.measure_picture_rate_locked(now);
      std::optional<platform::sys::TcpProgress> progress;
      if (shared_.socket) progress = platform::sys::tcp_progress(*shared_.socket);
      if (progress)
        shared_.checkpoints.emplace_back(progress->written, shared_.frames_written);
      else
        shared_.socket.reset();  // counted as written from here on
      if (!shared_.socket) shared_.settle_deliveries_locked();
    }
    return Written::sent;
  }

  // Closes the connection: with the stream's end when `orderly`.
  void close(bool orderly) {
    if (!out_) return;
    if (active_) {
      active_ = false;
      std::lock_guard lock(shared_.mutex);
      // What the ingest took stays counted; what it did not is lost with the connection.
      shared_.settle_deliveries_locked();
      shared_.socket.reset();
      shared_.checkpoints.clear();
    }
    if (orderly && header_written_) av_write_trailer(out_.get());
    out_.reset();
  }

  const std::string& error() const { return error_; }
  // The pictures this connection has carried, and the span of the programme
  // they cover (from its first picture to its last).
  std::uint64_t pictures() const { return pictures_; }
  std::chrono::microseconds carried() const {
    if (!start_dts_us_ || !last_video_dts_us_) return std::chrono::microseconds(0);
    return std::chrono::microseconds(std::max<std::int64_t>(*last_video_dts_us_ - *start_dts_us_, 0));
  }
  // The last failed open made no connection to the ingest.
  bool not_reached() const { return not_reached_; }
  void note_line(const std::string& line) {
    last_line_ = target_.masked(line);
    log::warn(kTarget, "[publish] {}", last_line_);
    error_ = last_line_;
  }

 private:
  bool write_header(const SegmentParams& params) {
    AVStream* video = avformat_new_stream(out_.get(), nullptr);
    if (!video || avcodec_parameters_copy(video->codecpar, params.video.get()) < 0) return false;
    video->codecpar->codec_tag = 0;
    video_params_.reset(avcodec_parameters_alloc());
    avcodec_parameters_copy(video_params_.get(), params.video.get());
    has_audio_ = params.audio != nullptr;
    if (has_audio_) {
      AVStream* audio = avformat_new_stream(out_.get(), nullptr);
      if (!audio || avcodec_parameters_copy(audio->codecpar, params.audio.get()) < 0) return false;
      audio->codecpar->codec_tag = 0;
    }
    // The ingest connection cannot seek back to fill in the duration and size.
    AVDictionary* muxer_options = nullptr;
    av_dict_set(&muxer_options, "flvflags", "no_duration_filesize", 0);
    const int rc = avformat_write_header(out_.get(), &muxer_options);
    av_dict_free(&muxer_options);
    if (rc < 0) {
      error_ = av_error_text(rc);
      return false;
    }
    header_written_ = true;
    return true;
  }

  // The library's blocking calls on this connection give up once the
  // carrier's limit or this open's own has passed.
  static int interrupted(void* opaque) {
    auto* self = static_cast<Publish*>(opaque);
    if (interrupt_callback(&self->shared_)) return 1;
    const std::int64_t own = self->own_give_up_at_.load();
    return own != 0 && Clock::now().time_since_epoch().count() >= own ? 1 : 0;
  }

  StreamCarrier::Shared& shared_;
  std::atomic<std::int64_t> own_give_up_at_{0};
  bool active_ = false;  // its delivery is the one counted
  PublishTarget target_;
  std::optional<int> socket_;
  OutputPtr out_;
  ParamsPtr video_params_;
  bool header_written_ = false;
  bool has_audio_ = false;
  bool need_keyframe_ = true;
  // The timestamps (µs) of the connection's first and last picture, and the pictures it carried.
  std::optional<std::int64_t> start_dts_us_;
  std::optional<std::int64_t> last_video_dts_us_;
  std::uint64_t pictures_ = 0;
  bool resync_video_ = false;
  bool early_sound_told_ = false;
  bool not_reached_ = false;
  int refusals_ = 0;
  std::string error_;
  std::string last_line_;

  void refused(Kind kind, bool key, std::int64_t dts_us, std::int64_t pts_us, int rc) {
    if (shared_.options.stats && kind == Kind::video) shared_.drop(1);
    if (++refusals_ > kRefusalsLogged) return;
    log::warn(kTarget, "The muxer refused a {} packet{} (dts {} ms, pts {} ms; the connection began at {} ms): {}; left out{}",
              kind_name(kind), key && kind == Kind::video ? " (keyframe)" : "", dts_us / 1000, pts_us / 1000,
              start_dts_us_ ? *start_dts_us_ / 1000 : 0, av_error_text(rc),
              refusals_ == kRefusalsLogged ? " (further refusals on this connection are not logged)" : "");
  }
};

}  // namespace

StreamCarrier::Shared::~Shared() = default;

namespace {

// The next packet, or nothing once the carrier stops.
std::optional<Item> next_item(StreamCarrier::Shared& shared) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return shared.stopping.load() || !shared.queue.empty(); });
  if (shared.stopping.load()) return std::nullopt;
  Item item = std::move(shared.queue.front());
  shared.queue.pop_front();
  return item;
}

// Waits until the first picture is there to send: nothing is published
// before, so a start whose composition gives none costs the ingest nothing.
// False once the carrier stops.
bool wait_first_picture(StreamCarrier::Shared& shared) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return shared.stopping.load() || !shared.queue.empty(); });
  return !shared.stopping.load();
}

// How a reconnect came out.
enum class Reconnected { yes, stopped, not_reached, refused };

// Connects again until it works, the window is over or the carrier stops;
// not_reached or refused by how the last attempt failed. Attempts start
// within the window; one under way when it ends is let finish (an ingest
// back at the last moment may take a while to answer on a busy machine), each
// with the ingest's own bound to accept the publish.
Reconnected reconnect(StreamCarrier::Shared& shared, Publish& publish, std::string& why) {
  const Clock::time_point until = Clock::now() + shared.options.reconnect_window;
  Reconnected failed = Reconnected::not_reached;
  while (Clock::now() < until) {
    if (!shared.wait_step(std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectPause)))
      return Reconnected::stopped;
    if (Clock::now() >= until) break;  // the pause took the rest of the window
    auto opened = publish.open(Clock::now() + kAcceptLimit);
    if (shared.stopping.load()) return Reconnected::stopped;
    if (opened) {
      publish.activate();
      if (shared.options.stats) {
        shared.options.stats->reconnect_count.fetch_add(1);
        auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        shared.options.stats->last_reconnect_unix_secs.store(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now, 1)));
        shared.options.stats->ingest_reconnecting.store(false);
      }
      log::info(kTarget, "Publish connected again");
      // What waited meanwhile is old; the new connection starts at the next keyframe.
      std::lock_guard lock(shared.mutex);
      shared.queue.clear();
      shared.drop_to_keyframe = true;
      return Reconnected::yes;
    }
    why = opened.message();
    failed = publish.not_reached() ? Reconnected::not_reached : Reconnected::refused;
  }
  return failed;
}

// The publish to a new target waiting for the writer, once a keyframe comes.
std::unique_ptr<Publish> take_next_publish(StreamCarrier::Shared& shared, const Item& item) {
  if (item.kind != Kind::video || !(item.packet->flags & AV_PKT_FLAG_KEY)) return nullptr;
  std::lock_guard lock(shared.mutex);
  return std::move(shared.next_publish);
}

void sender_loop(StreamCarrier::Shared& shared) {
  if (!shared.options.connect_at_once && !wait_first_picture(shared)) return;
  auto publish = std::make_unique<Publish>(shared, shared.options.target);
  std::function<void(const std::string&)> lines = [&](const std::string& line) { publish->note_line(line); };
  t_library_lines = &lines;
  struct Reset {
    ~Reset() { t_library_lines = nullptr; }
  } reset;

  // The ingest has a bound to accept the publish (a connection it takes and
  // never answers, or answers with garbage, would hold the open for ever);
  // a stop's shorter bound stays in force.
  const Clock::time_point accept_by = Clock::now() + kAcceptLimit;
  if (auto opened = publish->open(accept_by); !opened) {
    if (!shared.stopping.load()) {
      std::string why = opened.message();
      if (Clock::now() >= accept_by) {
        why = fmt::format("the ingest did not accept the publish within {} s", kAcceptLimit.count());
        if (!publish->error().empty()) why += " (" + publish->error() + ")";
      } else if (auto peer = check_ingest_peer(shared.options.target); !peer) {
        // Which of the certificate's two checks failed, said plainly.
        why = peer.message();
      }
      log::warn(kTarget, "The ingest refused the publish: {}", shared.masked(why));
      shared.set_phase(StreamCarrier::Phase::failed, why,
                       publish->not_reached()
                           ? StreamEnd{StreamEndCause::ingest_unreachable, "The stream ended: the ingest could not be reached."}
                           : StreamEnd{StreamEndCause::ingest_closed, "The stream ended: the ingest did not take the publish."});
    }
    return;
  }
  // The ingest accepted the publish: the stream is live; what it takes from
  // here on is the health's matter.
  publish->activate();
  shared.set_phase(StreamCarrier::Phase::live);
  bool pictured = false;  // a picture went out on one of the stream's connections
  bool reconnected = false;  // the connection in use was made again
  Clock::time_point connected_at = Clock::now();
  // The connections made again that were lost right after, in a row.
  int lost_right_after = 0;
  while (auto item = next_item(shared)) {
    if (auto next = take_next_publish(shared, *item)) {
      // The new target took the publish already: the old connection ends
      // properly after the last picture of its group, the new one starts
      // with this keyframe.
      publish->close(true);
      publish = std::move(next);
      publish->activate();
      log::info(kTarget, "Publish moved to the new target");
    }
    const Written written = publish->write(*item);
    if (written != Written::lost) continue;
    if (shared.stopping.load()) break;
    std::string why = publish->error().empty() ? "the connection closed" : publish->error();
    const bool carried_pictures = publish->pictures() > 0;
    const bool held = publish->carried() >= kHeldMedia || Clock::now() - connected_at >= kHeldTime;
    publish->close(false);
    pictured = pictured || carried_pictures;
    if (reconnected && !held) {
      if (++lost_right_after >= kUnstableLimit) {
        log::warn(kTarget, "Publish connection lost again ({}) {} times right after connecting again; giving up",
                  shared.masked(why), lost_right_after);
        if (!pictured)
          // It took the publish each time, then let it go before a picture went out.
          shared.set_phase(StreamCarrier::Phase::failed, why,
                           StreamEnd{StreamEndCause::ingest_closed, "The stream ended: the ingest closed the publish."});
        else
          shared.set_phase(StreamCarrier::Phase::ended, why,
                           StreamEnd{StreamEndCause::connection_unstable,
                                     "The stream ended: the connection to the ingest kept failing right after each reconnect."});
        return;
      }
    } else {
      lost_right_after = 0;
    }
    // A loss before the connection's first picture (the ingest gone just
    // after it took the publish) is connected again like any other.
    log::warn(kTarget, "Publish connection lost{} ({}); connecting again",
              carried_pictures ? "" : " before a picture went out", shared.masked(why));
    if (shared.options.stats) shared.options.stats->ingest_reconnecting.store(true);
    const Reconnected again = reconnect(shared, *publish, why);
    if (again == Reconnected::stopped) return;
    if (again != Reconnected::yes) {
      const bool closed = again == Reconnected::refused;
      log::warn(kTarget, "Publish not made again within {} s: the ingest {} ({})",
                shared.options.reconnect_window.count(), closed ? "did not take it" : "could not be reached",
                shared.masked(why));
      const long long window = shared.options.reconnect_window.count();
      shared.set_phase(pictured ? StreamCarrier::Phase::ended : StreamCarrier::Phase::failed, why,
                       closed ? StreamEnd{StreamEndCause::ingest_closed,
                                          fmt::format("The stream ended: the ingest closed the publish and did not take it "
                                                      "again within {} s.", window)}
                              : StreamEnd{StreamEndCause::ingest_unreachable,
                                          fmt::format("The stream ended: the ingest could not be reached again within {} s.",
                                                      window)});
      return;
    }
    reconnected = true;
    connected_at = Clock::now();
  }
  publish->close(true);
  std::lock_guard lock(shared.mutex);
  shared.next_publish.reset();
}

void monitor_loop(StreamCarrier::Shared& shared) {
  DeliveryHealth health(shared.options.fps, Clock::now());
  IngestIntake intake;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> acked_bytes;
  while (shared.wait_step(std::chrono::duration_cast<std::chrono::milliseconds>(kMonitorStep))) {
    std::uint64_t delivered;
    std::optional<platform::sys::TcpProgress> progress;
    {
      std::lock_guard lock(shared.mutex);
      shared.settle_deliveries_locked();
      // Pictures no longer sent age out of the rate.
      shared.measure_picture_rate_locked(Clock::now());
      delivered = shared.frames_delivered;
      if (shared.socket) progress = platform::sys::tcp_progress(*shared.socket);
    }
    const Clock::time_point now = Clock::now();
    // What the ingest's program took, not what its kernel buffered for it.
    const bool was_stalled = intake.stalled();
    const std::uint64_t taken =
        progress ? intake.look(now, delivered, progress->acked, progress->written, progress->peer_window) : delivered;
    if (intake.stalled() != was_stalled)
      log::info(kTarget, intake.stalled() ? "The ingest has stopped taking the stream (its window stands still)"
                                          : "The ingest takes the stream again");
    const StreamHealth state = health.observe(now, taken);
    if (!shared.options.stats) continue;
    shared.options.stats->delivery.store(state);
    if (progress) {
      const std::uint64_t acked = progress->acked;
      if (!acked_bytes.empty() && acked < acked_bytes.back().second) acked_bytes.clear();  // a new connection
      acked_bytes.emplace_back(now, acked);
      while (acked_bytes.size() > 2 && acked_bytes[1].first <= now - DeliveryHealth::kWindow) acked_bytes.pop_front();
      const double span = std::chrono::duration<double>(now - acked_bytes.front().first).count();
      if (span >= 0.5) {
        const double bits = 8.0 * static_cast<double>(acked_bytes.back().second - acked_bytes.front().second);
        shared.options.stats->bitrate_kbps.store(static_cast<std::uint64_t>(bits / span / 1000.0 + 0.5));
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<StreamCarrier>> StreamCarrier::start(CarrierOptions options) {
  init_library();
  auto shared = std::make_shared<Shared>(std::move(options));
  std::unique_ptr<StreamCarrier> carrier(new StreamCarrier(shared));
  auto sender = NamedThread::spawn("orvex-carrier-out", 0, [shared] { sender_loop(*shared); });
  if (!sender) return fail(fmt::format("could not start the publish: {}", sender.message()));
  carrier->sender_ = std::move(*sender);
  auto monitor = NamedThread::spawn("orvex-carrier-mon", 0, [shared] { monitor_loop(*shared); });
  if (!monitor) return fail(fmt::format("could not start the publish: {}", monitor.message()));
  carrier->monitor_ = std::move(*monitor);
  return carrier;
}

StreamCarrier::~StreamCarrier() {
  stop();
  readers_.clear();
  sender_ = NamedThread();
  monitor_ = NamedThread();
}

void StreamCarrier::stop() {
  if (shared_->stopping.exchange(true)) return;
  // The writes under way and the close get a short while, then give up.
  shared_->give_up_at.store((Clock::now() + kCloseGrace).time_since_epoch().count());
  std::lock_guard lock(shared_->mutex);
  if (shared_->phase == Phase::connecting || shared_->phase == Phase::live) shared_->phase = Phase::stopped;
  shared_->changed.notify_all();
}

Result<CompositionInlet> StreamCarrier::open_composition() {
  // The readers of compositions that have ended are joined here.
  std::erase_if(readers_, [](const Reader& r) { return r.done->load(); });
  auto pipe = platform::sys::open_output_pipe(kCompositionPipeBytes);
  if (!pipe) return fail(fmt::format("could not open the programme's pipe: {}", pipe.message()));
  std::uint64_t number;
  {
    std::lock_guard lock(shared_->mutex);
    number = ++shared_->compositions_opened;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto read_end = std::make_shared<platform::sys::UniqueFd>(std::move(pipe->read_end));
  auto reader = NamedThread::spawn("orvex-carrier-in", 0, [shared = shared_, read_end, number, done] {
    carry_composition(*shared, read_end->get(), number);
    done->store(true);
  });
  if (!reader) return fail(fmt::format("could not read the composition: {}", reader.message()));
  readers_.push_back(Reader{std::move(*reader), std::move(done)});
  return CompositionInlet{std::move(pipe->write_end), number};
}

namespace {

// Picture and sound of composition `number` (or a newer one) are on air; its
// sound at the latest a moment after its picture (the caller holds the mutex).
bool wholly_on_air(const StreamCarrier::Shared& shared, std::uint64_t number) {
  if (shared.on_air < number) return false;
  if (shared.on_air > number || shared.sound_on_air >= number || !shared.on_air_has_sound) return true;
  return Clock::now() - shared.switched_at > kSoundHandoverLimit;
}

}  // namespace

bool StreamCarrier::on_air(std::uint64_t number) const {
  std::lock_guard lock(shared_->mutex);
  return wholly_on_air(*shared_, number);
}

std::uint64_t StreamCarrier::on_air_number() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->on_air;
}

bool StreamCarrier::settle_change_over(std::uint64_t number) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->on_air >= number) return true;
  shared_->withdrawn_up_to = std::max(shared_->withdrawn_up_to, number);
  return false;
}

std::chrono::milliseconds StreamCarrier::behind_real_time() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->first_packet_at || shared_->last_dts_us[0] == INT64_MIN) return std::chrono::milliseconds(0);
  // Where the last picture sent stands on the timeline against when it was
  // sent; a gap under way counts only once it is over.
  const std::int64_t sent_at_us =
      std::chrono::duration_cast<std::chrono::microseconds>(shared_->last_picture_at - *shared_->first_packet_at).count();
  return std::chrono::milliseconds(std::max<std::int64_t>(0, (sent_at_us - shared_->last_dts_us[0]) / 1000));
}

bool StreamCarrier::wait_on_air(std::uint64_t number, std::chrono::milliseconds limit) const {
  const Clock::time_point until = Clock::now() + limit;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (wholly_on_air(*shared_, number)) return true;
    if (shared_->stopping.load()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    // Woken by each change of turn, and in steps for the sound's bound.
    shared_->changed.wait_for(lock, std::min<Clock::duration>(until - now, 50ms));
  }
}

Result<void> StreamCarrier::change_target(PublishTarget target, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->phase != Phase::live) return fail("the stream is not live");
  }
  {
    std::lock_guard lock(shared_->secrets_mutex);
    shared_->secrets.insert(shared_->secrets.end(), target.secrets().begin(), target.secrets().end());
  }
  const PublishTarget asked = target;
  auto next = std::make_unique<Publish>(*shared_, std::move(target));
  // The library's lines of this thread's open are this publish's.
  std::function<void(const std::string&)> lines = [&](const std::string& line) { next->note_line(line); };
  auto* before = t_library_lines;
  t_library_lines = &lines;
  struct Reset {
    std::function<void(const std::string&)>* before;
    ~Reset() { t_library_lines = before; }
  } reset{before};
  auto opened = next->open(Clock::now() + limit);
  if (!opened) {
    std::string why = opened.message();
    if (auto peer = check_ingest_peer(asked); !peer) why = peer.message();
    return fail(shared_->masked(why));
  }
  std::string ended;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->phase == Phase::live) {
      // One waiting from an earlier change that no keyframe took yet is replaced.
      std::swap(shared_->next_publish, next);
      if (!next) return success();
    } else {
      ended = shared_->cause.empty() ? std::string("the stream ended meanwhile") : shared_->cause;
    }
  }
  next->close(false);
  if (!ended.empty()) return fail(ended);
  return success();
}

StreamCarrier::Phase StreamCarrier::phase() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->phase;
}

std::string StreamCarrier::cause() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cause;
}

std::optional<StreamEnd> StreamCarrier::end() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->phase != Phase::failed && shared_->phase != Phase::ended) return std::nullopt;
  return shared_->end;
}

StreamCarrier::Phase StreamCarrier::wait_until_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, limit, [&] { return shared_->phase != Phase::connecting; });
  return shared_->phase;
}

std::uint64_t StreamCarrier::compositions() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->compositions;
}

bool StreamCarrier::wait_delivered(std::chrono::milliseconds limit) const {
  const Clock::time_point until = Clock::now() + limit;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    if (shared_->phase != Phase::live || shared_->stopping.load()) return false;
    shared_->settle_deliveries_locked();
    if (shared_->on_air != 0 && shared_->on_air == shared_->compositions_opened && shared_->on_air_ended &&
        shared_->queue.empty() && shared_->frames_delivered >= shared_->frames_written)
      return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    // The acknowledgements come without a wake-up: looked at in steps.
    shared_->changed.wait_for(lock, std::min<Clock::duration>(until - now, 50ms));
  }
}

}  // namespace orvex
