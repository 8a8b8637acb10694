// The publish of a live stream: one connection to the ingest that lives from
// Go Live to Stop, whatever the composition does meanwhile.
//
// Each composition's ffmpeg encodes the programme and writes it as NUT into
// a pipe the carrier opened for it (open_composition: the write end goes to
// the child as an inherited descriptor, so nothing another process could
// reach carries the programme). The carrier reads every open composition at
// once, one thread each, and remuxes the packets of the one on air to FLV on
// its one RTMP(S) connection. The publish opens only once the first picture
// is there to send. A newer composition goes on air at its first keyframe
// from the picture its owner names on (unless its change-over was given up before: settle_change_over): from
// there its packets are taken and the older one's are read and dropped
// until its ffmpeg ends. While the one on air still runs, the new one's
// timestamps continue the stream's without a step (its keyframe one frame
// after the last picture sent, its sound from where the sound sent ended);
// after a gap (the composition on air ended first) they go on by the gap's
// own length after the last picture sent, never by how far the stream
// trails the wall clock (behind_real_time).
//
// A target change while live (change_target) connects to the new ingest and
// has the publish accepted before the running connection is let go; the
// writer changes over at the next keyframe. When the new ingest fails, the
// running publish goes on untouched.
//
// Each connection (the first, one made again, one to a new target) is a
// stream of its own to the ingest: FLV header and codec headers, a keyframe
// first, and nothing timed before it. A packet the muxer refuses is left out
// and logged with its kind and timestamps; only a broken connection is
// connected again.
//
// Threads: "orvex-carrier-in" per composition reads it, "orvex-carrier-out"
// writes to the ingest (reconnecting when the connection breaks, also before
// its first picture: attempts start for up to 30 s and the last one under way
// is let finish; three connections in a row made again and lost before each
// carried 5 s of the programme end the stream), "orvex-carrier-mon" counts
// what the ingest has acknowledged, judges the health and measures the
// pictures written a second of wall time. A full queue (a slow ingest) drops
// video up to the next keyframe; the compositions are never held up by the
// ingest.
//
// ScenePipeline::start_stream starts the carrier and the stream's stop ends
// it. The writer drops video up to the next keyframe once more than 3 s of it
// wait, and a composition of another size sends a new sequence header. The
// monitor counts as `frames_sent` the frames whose bytes the ingest has
// acknowledged (TCP_INFO and SIOCOUTQ on the carrier's socket, found by
// platform/sys/tcp_delivery) and, where it answers as asked, its program has
// read (IngestReach), measures the delivered bit rate and judges the
// delivery with DeliveryHealth (frames an ingest whose program stopped
// reading lets its kernel buffer are not taken: IngestIntake); only a reconnect of a broken connection
// counts in StreamStats::reconnect_count (a change of composition or of
// target is none). libavformat's own error lines from the writer thread go
// into the log with the key masked; the library's messages from other
// threads are left out.
//
// Its parts: carrier_inlet (the compositions read, the one on air, the
// sound's handover), carrier_connection (open, write, reconnect, move, the
// end's causes), carrier_monitor (delivery, health, rate) and
// carrier_timeline (StreamCarrier::Shared: the timeline and state they share,
// its lock and who holds it).
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "media/publish/stream_end.hpp"
#include "media/publish/stream_status.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {

struct CarrierOptions {
  explicit CarrierOptions(PublishTarget to) : target(std::move(to)) {}

  // Its address is published to; its secret is masked in every text the
  // carrier gives out.
  PublishTarget target;
  std::uint32_t fps = 30;
  std::shared_ptr<StreamStats> stats;  // frames sent and dropped, bit rate, reconnects, delivery
  std::chrono::seconds reconnect_window{30};
  // The publish connects at once, not with the first picture (a dry run
  // asks the ingest before it makes its test stream).
  bool connect_at_once = false;
};

// Where one composition's ffmpeg writes its programme: the write end of its
// pipe (to be handed to the child and closed here once it has it) and the
// composition's number, newer ones higher.
struct CompositionInlet {
  platform::sys::UniqueFd write_end;
  std::uint64_t number = 0;
};

class StreamCarrier {
 public:
  enum class Phase { connecting, live, failed, ended, stopped };

  // From the first picture, the ingest has this long to accept the publish (to
  // answer the publish request with its start); past it the phase is failed,
  // the cause saying so with the handshake's last error line, key masked.
  static constexpr std::chrono::seconds kAcceptLimit{10};

  // Starts the publish: it connects to the ingest once the first
  // composition gives its first picture.
  static Result<std::unique_ptr<StreamCarrier>> start(CarrierOptions options);
  // stop(), then joins its threads.
  ~StreamCarrier();
  StreamCarrier(const StreamCarrier&) = delete;
  StreamCarrier& operator=(const StreamCarrier&) = delete;

  // A new composition's pipe, read from now on; it goes on air at its first
  // keyframe from its picture `first_on_air` on (counted from 0: the ones
  // before it may show its sources as they were while its ffmpeg started).
  // Called by the carrier's owner only.
  Result<CompositionInlet> open_composition(std::uint32_t first_on_air = 0);
  // The composition `number` (or a newer one) is on air.
  bool on_air(std::uint64_t number) const;
  // Waits at most `limit` for on_air(number).
  bool wait_on_air(std::uint64_t number, std::chrono::milliseconds limit) const;
  // The composition whose pictures are taken; 0 before the first.
  std::uint64_t on_air_number() const;
  // Decides, once and at one instant, a change-over to `number` that ran
  // out of time: true when its picture went on air already (it stays, the
  // change made late); else false, and it never goes on air, its packets
  // read and dropped, so that the one on air stays.
  bool settle_change_over(std::uint64_t number);
  // How far the stream's timeline trails the wall clock since its first
  // picture (a machine that could not keep up); a gap adds its own length
  // to the timeline and so nothing here.
  std::chrono::milliseconds behind_real_time() const;
  // Connects to `target` and has the publish accepted there within `limit`
  // while the running publish goes on; then the writer moves over to it at
  // the next keyframe and closes the old connection. On failure (its cause,
  // key masked) nothing of the running publish has changed. Called by the
  // carrier's owner only, while the phase is live.
  Result<void> change_target(PublishTarget target, std::chrono::milliseconds limit);
  // connecting until a picture was there and the ingest accepted the
  // publish (live); failed when it could not be reached, refused the publish
  // or let kAcceptLimit pass, or when its connections broke and could not be
  // kept before a picture went out; ended when the connection broke later
  // and could not be made again.
  Phase phase() const;
  // The last error of the publish, key masked; empty while there is none.
  std::string cause() const;
  // Once failed or ended, why, in one sentence: the ingest could not be
  // reached (again, within the reconnect window), did not take the publish,
  // closed it (let it go before a picture went out, or was there but did not
  // take it again), or the connection kept failing right after each reconnect.
  std::optional<StreamEnd> end() const;
  // Waits at most `limit` for the phase to leave connecting.
  Phase wait_until_settled(std::chrono::milliseconds limit) const;
  // Compositions taken so far.
  std::uint64_t compositions() const;
  // Waits at most `limit` until the newest composition opened has ended, all
  // of it is written and the ingest has acknowledged every picture written;
  // false when the limit passed first or the publish failed or ended. Then
  // stop() closes the publish with nothing of it left behind.
  bool wait_delivered(std::chrono::milliseconds limit) const;
  // Ends the publish: what is sent is closed properly (at most ~1 s).
  void stop();

  struct Shared;

 private:
  explicit StreamCarrier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  struct Reader {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<Reader> readers_;
  NamedThread sender_;
  NamedThread monitor_;
};

}  // namespace orvex
