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
#include "media/ffmpeg/secret_mask.hpp"
#include "platform/sys/loopback_tcp.hpp"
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
constexpr std::chrono::seconds kAcceptLimit = StreamCarrier::kAcceptLimit;
constexpr std::uint16_t kRtmpPort = 1935;
constexpr std::uint16_t kRtmpsPort = 443;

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
  if (level > AV_LOG_ERROR || !t_library_lines) return;
  char line[1024];
  int print_prefix = 0;  // without the "[rtmp @ 0x...]" context
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) (*t_library_lines)(text);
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

struct StreamCarrier::Shared {
  CarrierOptions options;
  platform::sys::LoopbackListener listener;

  std::atomic<bool> stopping{false};
  // Past this instant (nanoseconds of the steady clock) the library's
  // blocking calls give up; 0: no limit.
  std::atomic<std::int64_t> give_up_at{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Phase phase = Phase::connecting;
  std::string cause;
  std::deque<Item> queue;
  bool drop_to_keyframe = false;
  std::uint64_t compositions = 0;

  // The reader's timeline (reader thread only).
  std::optional<Clock::time_point> first_packet_at;
  std::int64_t timeline_end_us = 0;
  std::int64_t last_dts_us[2] = {INT64_MIN, INT64_MIN};

  // Delivery: the socket of the publish, and the byte position each video
  // frame ended at on it (guarded by `mutex`).
  std::optional<int> socket;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> checkpoints;  // bytes written, frames written up to there
  std::uint64_t frames_written = 0;
  std::uint64_t frames_delivered = 0;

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

  Shared(CarrierOptions o, platform::sys::LoopbackListener l) : options(std::move(o)), listener(std::move(l)) {}

  void set_phase(Phase p, std::string why = {}) {
    std::lock_guard lock(mutex);
    if (phase == Phase::stopped) return;
    phase = p;
    if (!why.empty()) cause = mask_secret(why, options.target.secret());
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

  void push(Item item) {
    std::lock_guard lock(mutex);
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

// Reads one composition's NUT stream to its end, handing its packets on with
// the stream's timeline.
void carry_composition(StreamCarrier::Shared& shared, int fd) {
  NutConnection connection{fd, &shared.stopping};
  auto opened = open_nut_input(connection, 64 * 1024);
  if (!opened) {
    if (!shared.stopping.load()) log::warn(kTarget, "A composition's stream could not be read: {}", opened.message());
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
  {
    std::lock_guard lock(shared.mutex);
    ++shared.compositions;
  }

  const std::int64_t frame_us = 1'000'000 / std::max<std::uint32_t>(shared.options.fps, 1);
  std::optional<std::int64_t> offset_us;
  std::int64_t keyframe_dts_us = 0;
  PacketPtr packet(av_packet_alloc());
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
    if (!offset_us) {
      // A composition joins at its first keyframe; what comes before it
      // could not be decoded by a viewer.
      if (kind != Kind::video || !(packet->flags & AV_PKT_FLAG_KEY)) {
        av_packet_unref(packet.get());
        continue;
      }
      const Clock::time_point now = Clock::now();
      std::int64_t base = 0;
      if (shared.first_packet_at) {
        const std::int64_t wall_us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - *shared.first_packet_at).count();
        base = std::max(shared.timeline_end_us + frame_us, wall_us);
      } else {
        shared.first_packet_at = now;
      }
      keyframe_dts_us = dts_us;
      offset_us = base - dts_us;
    }
    if (dts_us < keyframe_dts_us) {  // sound from before the first picture
      av_packet_unref(packet.get());
      continue;
    }
    const std::int64_t out_dts = dts_us + *offset_us;
    std::int64_t& last = shared.last_dts_us[kind == Kind::video ? 0 : 1];
    if (out_dts <= last) {
      av_packet_unref(packet.get());
      continue;
    }
    last = out_dts;
    shared.timeline_end_us = std::max(shared.timeline_end_us, out_dts + std::max<std::int64_t>(duration_us, 0));

    PacketPtr out(av_packet_alloc());
    av_packet_move_ref(out.get(), packet.get());
    out->dts = out_dts;
    out->pts = std::max(pts_us + *offset_us, out_dts);
    out->duration = duration_us;
    out->stream_index = kind == Kind::video ? 0 : 1;
    shared.push(Item{params, std::move(out), kind});
  }
}

void reader_loop(StreamCarrier::Shared& shared) {
  while (!shared.stopping.load()) {
    auto accepted = shared.listener.accept_for(kPollStep);
    if (!accepted) {
      log::warn(kTarget, "The publish stopped taking compositions: {}", accepted.message());
      return;
    }
    if (!accepted->has_value()) continue;
    platform::sys::TcpConnection connection = std::move(**accepted);
    carry_composition(shared, connection.fd());
  }
}

struct OutputFree {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFree>;

// The sending side of one connection to the ingest.
class Publish {
 public:
  explicit Publish(StreamCarrier::Shared& shared) : shared_(shared) {}

  // Connects and has the publish accepted; the library's error text when not.
  Result<void> open() {
    AVFormatContext* raw = nullptr;
    const std::string& address = shared_.options.target.address();
    if (int rc = avformat_alloc_output_context2(&raw, nullptr, "flv", address.c_str()); rc < 0 || !raw)
      return fail(av_error_text(rc));
    out_.reset(raw);
    out_->interrupt_callback = {&interrupt_callback, &shared_};
    const std::vector<int> before = platform::sys::open_descriptors();
    last_line_.clear();
    // Only an RTMP(S) ingest, never a file or another protocol; over TLS
    // only one whose certificate is trusted and names the address's host.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "rtmp,rtmps,tcp,tls", 0);
    if (shared_.options.target.secure()) {
      av_dict_set(&options, "tls_verify", "1", 0);
      if (const std::string trusted = ingest_trust_file(); !trusted.empty())
        av_dict_set(&options, "ca_file", trusted.c_str(), 0);
    }
    int rc = avio_open2(&out_->pb, address.c_str(), AVIO_FLAG_WRITE, &out_->interrupt_callback, &options);
    av_dict_free(&options);
    if (rc < 0) {
      out_.reset();
      return fail(last_line_.empty() ? av_error_text(rc) : last_line_ + " (" + av_error_text(rc) + ")");
    }
    std::lock_guard lock(shared_.mutex);
    shared_.socket = platform::sys::new_tcp_socket_to(before, ingest_port(address));
    shared_.checkpoints.clear();
    header_written_ = false;
    need_keyframe_ = true;
    return success();
  }

  // Writes one packet; false when the connection broke.
  bool write(Item& item) {
    AVPacket* packet = item.packet.get();
    if (item.kind == Kind::video && need_keyframe_) {
      if (!(packet->flags & AV_PKT_FLAG_KEY)) {
        shared_.drop(1);
        return true;
      }
      need_keyframe_ = false;
    }
    if (item.kind == Kind::audio && need_keyframe_) return true;
    if (!header_written_) {
      if (!write_header(*item.params)) return false;
    }
    if (item.kind == Kind::audio && !has_audio_) return true;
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
    av_packet_rescale_ts(packet, AV_TIME_BASE_Q, stream->time_base);
    packet->stream_index = stream->index;
    if (int rc = av_write_frame(out_.get(), packet); rc < 0) {
      error_ = av_error_text(rc);
      return false;
    }
    avio_flush(out_->pb);
    if (out_->pb->error < 0) {
      error_ = av_error_text(out_->pb->error);
      return false;
    }
    if (item.kind == Kind::video) {
      std::lock_guard lock(shared_.mutex);
      ++shared_.frames_written;
      std::optional<platform::sys::TcpProgress> progress;
      if (shared_.socket) progress = platform::sys::tcp_progress(*shared_.socket);
      if (progress)
        shared_.checkpoints.emplace_back(progress->written, shared_.frames_written);
      else
        shared_.socket.reset();  // counted as written from here on
      if (!shared_.socket) shared_.settle_deliveries_locked();
    }
    return true;
  }

  // Closes the connection: with the stream's end when `orderly`.
  void close(bool orderly) {
    if (!out_) return;
    {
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
  void note_line(const std::string& line) {
    last_line_ = mask_secret(line, shared_.options.target.secret());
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

  StreamCarrier::Shared& shared_;
  OutputPtr out_;
  ParamsPtr video_params_;
  bool header_written_ = false;
  bool has_audio_ = false;
  bool need_keyframe_ = true;
  std::string error_;
  std::string last_line_;
};


// The next packet, or nothing once the carrier stops.
std::optional<Item> next_item(StreamCarrier::Shared& shared) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait(lock, [&] { return shared.stopping.load() || !shared.queue.empty(); });
  if (shared.stopping.load()) return std::nullopt;
  Item item = std::move(shared.queue.front());
  shared.queue.pop_front();
  return item;
}

// Connects again until it works, the window is over or the carrier stops.
bool reconnect(StreamCarrier::Shared& shared, Publish& publish, std::string& why) {
  const Clock::time_point until = Clock::now() + shared.options.reconnect_window;
  while (Clock::now() < until) {
    if (!shared.wait_step(std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectPause))) return false;
    // A connection attempt that hangs gives up with the window.
    shared.give_up_at.store(until.time_since_epoch().count());
    auto opened = publish.open();
    shared.give_up_at.store(0);
    if (shared.stopping.load()) return false;
    if (opened) {
      if (shared.options.stats) {
        shared.options.stats->reconnect_count.fetch_add(1);
        auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        shared.options.stats->last_reconnect_unix_secs.store(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now, 1)));
      }
      log::info(kTarget, "Publish connected again");
      // What waited meanwhile is old; the new connection starts at the next keyframe.
      std::lock_guard lock(shared.mutex);
      shared.queue.clear();
      shared.drop_to_keyframe = true;
      return true;
    }
    why = opened.message();
  }
  return false;
}

void sender_loop(StreamCarrier::Shared& shared) {
  Publish publish(shared);
  std::function<void(const std::string&)> lines = [&](const std::string& line) { publish.note_line(line); };
  t_library_lines = &lines;
  struct Reset {
    ~Reset() { t_library_lines = nullptr; }
  } reset;

  // The ingest has a bound to accept the publish (a connection it takes and
  // never answers, or answers with garbage, would hold the open for ever);
  // a stop's shorter bound stays in force.
  const std::int64_t accept_by = (Clock::now() + kAcceptLimit).time_since_epoch().count();
  std::int64_t unbounded = 0;
  shared.give_up_at.compare_exchange_strong(unbounded, accept_by);
  auto opened = publish.open();
  std::int64_t bound = accept_by;
  shared.give_up_at.compare_exchange_strong(bound, 0);
  if (!opened) {
    if (!shared.stopping.load()) {
      std::string why = opened.message();
      if (Clock::now().time_since_epoch().count() >= accept_by) {
        why = fmt::format("the ingest did not accept the publish within {} s", kAcceptLimit.count());
        if (!publish.error().empty()) why += " (" + publish.error() + ")";
      } else if (auto peer = check_ingest_peer(shared.options.target); !peer) {
        // Which of the certificate's two checks failed, said plainly.
        why = peer.message();
      }
      log::warn(kTarget, "The ingest refused the publish: {}", mask_secret(why, shared.options.target.secret()));
      shared.set_phase(StreamCarrier::Phase::failed, why);
    }
    return;
  }
  // The ingest accepted the publish: the stream is live; what it takes from
  // here on is the health's matter.
  shared.set_phase(StreamCarrier::Phase::live);
  bool live = false;  // a picture went out on this connection
  while (auto item = next_item(shared)) {
    if (publish.write(*item)) {
      if (!live && item->kind == Kind::video && shared.frames_written > 0) live = true;
      continue;
    }
    if (shared.stopping.load()) break;
    std::string why = publish.error().empty() ? "the connection closed" : publish.error();
    publish.close(false);
    if (!live) {
      shared.set_phase(StreamCarrier::Phase::failed, why);
      return;
    }
    log::warn(kTarget, "Publish connection lost ({}); connecting again",
              mask_secret(why, shared.options.target.secret()));
    if (!reconnect(shared, publish, why)) {
      if (!shared.stopping.load()) {
        log::warn(kTarget, "Stream ended: the ingest could not be reached again ({})",
                  mask_secret(why, shared.options.target.secret()));
        shared.set_phase(StreamCarrier::Phase::ended, why);
      }
      return;
    }
  }
  publish.close(true);
}

void monitor_loop(StreamCarrier::Shared& shared) {
  DeliveryHealth health(shared.options.fps, Clock::now());
  std::deque<std::pair<Clock::time_point, std::uint64_t>> acked_bytes;
  while (shared.wait_step(std::chrono::duration_cast<std::chrono::milliseconds>(kMonitorStep))) {
    std::uint64_t delivered;
    std::optional<std::uint64_t> acked;
    {
      std::lock_guard lock(shared.mutex);
      shared.settle_deliveries_locked();
      delivered = shared.frames_delivered;
      if (shared.socket)
        if (auto progress = platform::sys::tcp_progress(*shared.socket)) acked = progress->acked;
    }
    const Clock::time_point now = Clock::now();
    const StreamHealth state = health.observe(now, delivered);
    if (!shared.options.stats) continue;
    shared.options.stats->delivery.store(state);
    if (acked) {
      if (!acked_bytes.empty() && *acked < acked_bytes.back().second) acked_bytes.clear();  // a new connection
      acked_bytes.emplace_back(now, *acked);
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
  auto listener = platform::sys::LoopbackListener::open();
  if (!listener) return fail(fmt::format("could not open the publish's port: {}", listener.message()));
  auto shared = std::make_shared<Shared>(std::move(options), std::move(*listener));
  std::unique_ptr<StreamCarrier> carrier(new StreamCarrier(shared));
  auto reader = NamedThread::spawn("orvex-carrier-in", 0, [shared] { reader_loop(*shared); });
  if (!reader) return fail(fmt::format("could not start the publish: {}", reader.message()));
  carrier->reader_ = std::move(*reader);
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
  reader_ = NamedThread();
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

std::uint16_t StreamCarrier::port() const { return shared_->listener.port(); }

StreamCarrier::Phase StreamCarrier::phase() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->phase;
}

std::string StreamCarrier::cause() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cause;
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

}  // namespace orvex
