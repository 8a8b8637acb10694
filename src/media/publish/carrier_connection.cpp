#include "media/publish/carrier_connection.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "media/ffmpeg/nut_input.hpp"
#include "media/publish/delivery_health.hpp"
#include "media/publish/ingest_peer.hpp"
#include "media/publish/ingest_refusal.hpp"
#include "platform/sys/tcp_delivery.hpp"

namespace orvex {
namespace carrier {
namespace {

using namespace std::chrono_literals;

constexpr auto kReconnectPause = 1000ms;
// A connection made again that is lost before it carried this much of the
// programme was lost right after its reconnect (its wall time says little: on
// a busy machine a connection may take seconds to carry one); after
// kUnstableLimit such in a row the stream ends. One that stayed up for
// kHeldTime held, however little it carried.
constexpr std::chrono::microseconds kHeldMedia = 5s;
constexpr auto kHeldTime = 60s;
constexpr int kUnstableLimit = 3;
// The muxer's refusals on one connection that are logged one by one.
constexpr int kRefusalsLogged = 10;
constexpr std::chrono::seconds kAcceptLimit = StreamCarrier::kAcceptLimit;
constexpr std::uint16_t kRtmpPort = 1935;
constexpr std::uint16_t kRtmpsPort = 443;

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

int interrupt_callback(void* opaque) {
  auto* shared = static_cast<StreamCarrier::Shared*>(opaque);
  const std::int64_t limit = shared->give_up_at.load();
  if (limit == 0) return 0;
  return Clock::now().time_since_epoch().count() >= limit ? 1 : 0;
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

}  // namespace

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
    before_ = platform::sys::open_sockets();
    ask_ = target_.secure() ? Ask::not_ours : Ask::waiting;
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
    if (ask_ == Ask::waiting) ask_ = Ask::missed;
    if (ask_ == Ask::failed) {
      // Our bytes on the connection may stand cut short: it is not used.
      out_.reset();
      not_reached_ = false;
      return fail(target_.masked("the connection broke as the ingest was asked for its acknowledgements" +
                                 (last_line_.empty() ? std::string() : " (" + last_line_ + ")")));
    }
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
    socket_ = platform::sys::new_tcp_socket_to(before_, ingest_port(address));
    if (ask_ == Ask::missed)
      log::info(kTarget, "The ingest was not asked for its acknowledgements: the handshake's end was not seen");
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
    shared_.read_up_to.reset();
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
      std::optional<platform::sys::TcpProgress> progress;
      if (shared_.socket) progress = platform::sys::tcp_progress(*shared_.socket);
      if (progress)
        shared_.checkpoints.emplace_back(progress->written, shared_.frames_written);
      else
        shared_.socket.reset();  // counted as written from here on
      if (!shared_.socket) shared_.settle_deliveries_locked();
      shared_.measure_picture_rate_locked(Clock::now());
    }
    return Written::sent;
  }

  // Closes the connection: with the stream's end when `orderly`.
  void close(bool orderly) {
    if (!out_) return;
    if (active_) {
      active_ = false;
      std::lock_guard lock(shared_.mutex);
      // What the ingest took stays counted; what it did not is lost with the
      // connection (counted as done with, not as pictures the ingest has now).
      shared_.settle_deliveries_locked();
      shared_.socket.reset();
      shared_.checkpoints.clear();
      shared_.read_up_to.reset();
      shared_.frames_delivered = shared_.frames_written;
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
  // Asks the ingest to acknowledge each IngestIntake::kAnswerWindow bytes its
  // program reads (RTMP's "window acknowledgement size", a protocol control
  // message, which goes on chunk stream 2), so that its answers show whether
  // its program reads what its kernel takes.
  //
  // The library sends on chunk stream 2 too (its answers to the ingest's
  // pings and chunk size), and the header of each of its messages there may
  // be short, saying only "as the last one on this chunk stream": the ingest
  // reads that against the last message it got there, which would be ours
  // if we came after one of the library's, and then reads the library's
  // six-byte ping answer as a four-byte window size and loses its place in
  // the stream. So ours goes first of all, at the handshake's end, before
  // the library's first message: it sends its first on chunk stream 2 with a
  // full header (there is none before it to be short against) and each one
  // after against its own. Called on the opening thread between two of the
  // library's writes (it asks whether to give up before each); over TLS the
  // connection's bytes are not ours to add to.
  void ask_at_handshake_end() {
    // The handshake's bytes each way: a version byte and two blocks. The
    // kernel counts the connection's opening (its SYN) among what the peer
    // acknowledged of ours: one more.
    constexpr std::uint64_t kHandshake = 1 + 2 * 1536;
    const std::optional<int> socket = platform::sys::new_tcp_socket_to(before_, ingest_port(target_.address()));
    if (!socket) return;  // not connected yet
    const auto progress = platform::sys::tcp_progress(*socket);
    if (!progress || progress->written < kHandshake + 1) return;
    if (progress->written > kHandshake + 1) {
      ask_ = Ask::missed;  // the library's messages have begun
      return;
    }
    // Nothing but the handshake goes before the ingest's part of it is here
    // (the library waits for it too).
    if (progress->received < kHandshake) return;
    const std::uint32_t size = IngestIntake::kAnswerWindow;
    const std::uint8_t message[16] = {
        2,                                 // chunk stream 2, full header
        0, 0, 0,                           // timestamp
        0, 0, 4,                           // length
        5,                                 // window acknowledgement size
        0, 0, 0, 0,                        // message stream 0
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    ask_ = platform::sys::send_whole(*socket, message, 1000ms) ? Ask::asked : Ask::failed;
  }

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
    if (self->ask_ == Ask::waiting) self->ask_at_handshake_end();
    if (self->ask_ == Ask::failed) return 1;  // the open ends here
    if (interrupt_callback(&self->shared_)) return 1;
    const std::int64_t own = self->own_give_up_at_.load();
    return own != 0 && Clock::now().time_since_epoch().count() >= own ? 1 : 0;
  }

  StreamCarrier::Shared& shared_;
  std::atomic<std::int64_t> own_give_up_at_{0};
  bool active_ = false;  // its delivery is the one counted
  PublishTarget target_;
  std::optional<int> socket_;
  // The sockets open before this open began: the new one is the connection's.
  std::vector<std::uint64_t> before_;
  // Whether the ingest was asked for its acknowledgements in this open.
  enum class Ask { waiting, asked, missed, failed, not_ours };
  Ask ask_ = Ask::not_ours;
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

}  // namespace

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

Result<void> publish_to_new_target(StreamCarrier::Shared& shared, PublishTarget target,
                                   std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(shared.mutex);
    if (shared.phase != StreamCarrier::Phase::live) return fail("the stream is not live");
  }
  {
    std::lock_guard lock(shared.secrets_mutex);
    shared.secrets.insert(shared.secrets.end(), target.secrets().begin(), target.secrets().end());
  }
  const PublishTarget asked = target;
  auto next = std::make_unique<Publish>(shared, std::move(target));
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
    return fail(shared.masked(why));
  }
  std::string ended;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.phase == StreamCarrier::Phase::live) {
      // One waiting from an earlier change that no keyframe took yet is replaced.
      std::swap(shared.next_publish, next);
      if (!next) return success();
    } else {
      ended = shared.cause.empty() ? std::string("the stream ended meanwhile") : shared.cause;
    }
  }
  next->close(false);
  if (!ended.empty()) return fail(ended);
  return success();
}

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    avformat_network_init();
    av_log_set_callback(&library_log);
  });
}

}  // namespace carrier

// Made and ended here, where a publish still waiting for the writer is whole.
StreamCarrier::Shared::Shared(CarrierOptions o) : options(std::move(o)) { secrets = options.target.secrets(); }
StreamCarrier::Shared::~Shared() = default;

}  // namespace orvex
