// The publish of a live stream: one connection to the ingest that lives from
// Go Live to Stop, whatever the composition does meanwhile.
//
// Each composition's ffmpeg encodes the programme and sends it as NUT to the
// carrier's loopback port; the carrier takes the packets of one composition
// after the other and remuxes them to FLV on its one RTMP(S) connection. A
// new composition starts at its first keyframe, its timestamps moved on so
// that the stream's only go forward: past the last packet sent, and no
// earlier than the wall clock since the stream began (a rebuild shows as the
// last picture held for the moment it takes).
//
// Threads: "orvex-carrier-in" reads the compositions, "orvex-carrier-out"
// writes to the ingest (reconnecting when the connection breaks, for up to
// 30 s), "orvex-carrier-mon" counts what the ingest has acknowledged and
// judges the health. A full queue (a slow ingest) drops video up to the next
// keyframe; the compositions are never held up by the ingest.
//
// ScenePipeline::start_stream starts the carrier and the stream's stop ends
// it. The writer drops video up to the next keyframe once more than 3 s of it
// wait, and a composition of another size sends a new sequence header. The
// monitor counts as `frames_sent` the frames whose bytes the ingest has
// acknowledged (TCP_INFO and SIOCOUTQ on the carrier's socket, found by
// platform/sys/tcp_delivery), measures the delivered bit rate and judges the
// delivery with DeliveryHealth; reconnects are counted in
// StreamStats::reconnect_count. libavformat's own error lines from the
// writer thread go into the log with the key masked; the library's messages
// from other threads are left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/named_thread.hpp"
#include "base/result.hpp"
#include "media/publish/publish_target_rule.hpp"
#include "media/publish/stream_status.hpp"

namespace orvex {

struct CarrierOptions {
  explicit CarrierOptions(PublishTarget to) : target(std::move(to)) {}

  // Its address is published to; its secret is masked in every text the
  // carrier gives out.
  PublishTarget target;
  std::uint32_t fps = 30;
  std::shared_ptr<StreamStats> stats;  // frames sent and dropped, bit rate, reconnects, delivery
  std::chrono::seconds reconnect_window{30};
};

class StreamCarrier {
 public:
  enum class Phase { connecting, live, failed, ended, stopped };

  // From its start, the ingest has this long to accept the publish (to
  // answer the publish request with its start); past it the phase is failed,
  // the cause saying so with the handshake's last error line, key masked.
  static constexpr std::chrono::seconds kAcceptLimit{10};

  // Opens the loopback port and starts connecting to the ingest.
  static Result<std::unique_ptr<StreamCarrier>> start(CarrierOptions options);
  // stop(), then joins its threads.
  ~StreamCarrier();
  StreamCarrier(const StreamCarrier&) = delete;
  StreamCarrier& operator=(const StreamCarrier&) = delete;

  // Where a composition's ffmpeg sends its NUT stream ("tcp://127.0.0.1:<port>").
  std::uint16_t port() const;
  // connecting until the ingest accepted the publish (live), failed when it
  // could not be reached, refused the publish, let kAcceptLimit pass or the
  // connection broke before a picture went out; ended when the connection
  // broke later and could not be made again.
  Phase phase() const;
  // The last error of the publish, key masked; empty while there is none.
  std::string cause() const;
  // Waits at most `limit` for the phase to leave connecting.
  Phase wait_until_settled(std::chrono::milliseconds limit) const;
  // Compositions taken so far.
  std::uint64_t compositions() const;
  // Ends the publish: what is sent is closed properly (at most ~1 s).
  void stop();

  struct Shared;

 private:
  explicit StreamCarrier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
  NamedThread reader_;
  NamedThread sender_;
  NamedThread monitor_;
};

}  // namespace orvex
