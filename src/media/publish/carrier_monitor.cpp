#include "media/publish/carrier_monitor.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "media/publish/delivery_health.hpp"
#include "platform/sys/tcp_delivery.hpp"

namespace orvex::carrier {
namespace {

using namespace std::chrono_literals;

constexpr auto kMonitorStep = 250ms;

}  // namespace

void monitor_loop(StreamCarrier::Shared& shared) {
  DeliveryHealth health(shared.options.fps, Clock::now());
  IngestIntake intake;
  IngestReach reach;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> read_bytes;
  while (shared.wait_step(std::chrono::duration_cast<std::chrono::milliseconds>(kMonitorStep))) {
    std::uint64_t delivered;
    std::optional<platform::sys::TcpProgress> progress;
    std::uint64_t read = 0;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.socket) progress = platform::sys::tcp_progress(*shared.socket);
      // A picture is taken once the ingest's program has read it, as its
      // answers tell, not once its kernel has buffered it.
      if (progress) {
        read = reach.look(Clock::now(), progress->acked, progress->received, intake.answers());
        shared.read_up_to = read;
      }
      shared.settle_deliveries_locked();
      // Pictures no longer sent age out of the rate.
      shared.measure_picture_rate_locked(Clock::now());
      // The health judges its own way what the program took of what the
      // kernel acknowledged (IngestIntake): from the kernel's count, which
      // moves on smoothly where the answers come in steps.
      delivered = progress ? shared.frames_within_locked(progress->acked) : shared.frames_delivered;
    }
    const Clock::time_point now = Clock::now();
    // What the ingest's program took, not what its kernel buffered for it.
    const bool was_stalled = intake.stalled();
    const std::uint64_t taken =
        progress ? intake.look(now, delivered, progress->acked, progress->written, progress->peer_window,
                               progress->received)
                 : delivered;
    if (intake.stalled() != was_stalled)
      log::info(kTarget, intake.stalled()
                             ? "The ingest has stopped taking the stream (its window stands still or it answers no more)"
                             : "The ingest takes the stream again");
    const StreamHealth state = health.observe(now, taken);
    if (!shared.options.stats) continue;
    shared.options.stats->delivery.store(state);
    if (progress) {
      // The bit rate too is of what the ingest's program read.
      if (!read_bytes.empty() && read < read_bytes.back().second) read_bytes.clear();  // a new connection
      read_bytes.emplace_back(now, read);
      while (read_bytes.size() > 2 && read_bytes[1].first <= now - DeliveryHealth::kWindow) read_bytes.pop_front();
      const double span = std::chrono::duration<double>(now - read_bytes.front().first).count();
      if (span >= 0.5) {
        const double bits = 8.0 * static_cast<double>(read_bytes.back().second - read_bytes.front().second);
        shared.options.stats->bitrate_kbps.store(static_cast<std::uint64_t>(bits / span / 1000.0 + 0.5));
      }
    }
  }
}

}  // namespace orvex::carrier
