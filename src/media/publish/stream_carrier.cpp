/*
 * Runs the owner's side of a live publish: it starts the threads, hands out pipes for compositions
 * and answers questions about progress. The work itself is done by loops in the carrier's other
 * parts, which meet this code in one Shared state. Its mutex covers the phase, the counters and
 * the queue read here, while the stop flag and the give-up time are atomics. Waiting methods sleep
 * on its condition variable and look again after each wake-up. The owner calls start first, then
 * open_composition per composition, and stop or the destructor last.
 */
#include "media/publish/stream_carrier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "media/publish/carrier_connection.hpp"
#include "media/publish/carrier_inlet.hpp"
#include "media/publish/carrier_monitor.hpp"
#include "media/publish/carrier_timeline.hpp"
#include "platform/sys/output_pipe.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using namespace carrier;

// A stop lets the last writes and the close take this long.
constexpr auto kCloseGrace = 1000ms;

}  // namespace

// Each thread's closure holds its own reference to Shared. When the monitor can't be started,
// returning destroys the carrier, whose destructor stops and joins the sender already running.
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

// stop() must come first: the joins below wait for loops that end only once told to.
StreamCarrier::~StreamCarrier() {
  stop();
  readers_.clear();
  sender_ = NamedThread();
  monitor_ = NamedThread();
}

void StreamCarrier::stop() {
  // Only the first call gets past this, so a later one can't push the give-up time further out.
  if (shared_->stopping.exchange(true)) return;
  // The writes under way and the close get a short while, then give up.
  shared_->give_up_at.store((Clock::now() + kCloseGrace).time_since_epoch().count());
  // The flag is set before the lock is taken, so a waiter that checked it under the lock is
  // already asleep when the notify comes. A failed or ended phase is kept, so end() still tells
  // why.
  std::lock_guard lock(shared_->mutex);
  if (shared_->phase == Phase::connecting || shared_->phase == Phase::live) shared_->phase = Phase::stopped;
  shared_->changed.notify_all();
}

Result<CompositionInlet> StreamCarrier::open_composition(std::uint32_t first_on_air) {
  // The readers of compositions that have ended are joined here.
  std::erase_if(readers_, [](const Reader& r) { return r.done->load(); });
  auto pipe = platform::sys::open_output_pipe(kCompositionPipeBytes);
  if (!pipe) return fail(fmt::format("could not open the programme's pipe: {}", pipe.message()));
  std::uint64_t number;
  {
    std::lock_guard lock(shared_->mutex);
    // Numbers start at 1, which leaves 0 to mean that nothing is on air yet.
    number = ++shared_->compositions_opened;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto read_end = std::make_shared<platform::sys::UniqueFd>(std::move(pipe->read_end));
  auto reader = NamedThread::spawn("orvex-carrier-in", 0, [shared = shared_, read_end, number, first_on_air, done] {
    carry_composition(*shared, read_end->get(), number, first_on_air);
    // Set as the thread's last step, so the join at the next open_composition has almost nothing
    // to wait for.
    done->store(true);
  });
  if (!reader) return fail(fmt::format("could not read the composition: {}", reader.message()));
  readers_.push_back(Reader{std::move(*reader), std::move(done)});
  return CompositionInlet{std::move(pipe->write_end), number};
}

bool StreamCarrier::on_air(std::uint64_t number) const {
  std::lock_guard lock(shared_->mutex);
  return wholly_on_air(*shared_, number);
}

std::uint64_t StreamCarrier::on_air_number() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->on_air;
}

// Check and withdrawal share one lock, so the turn can't change between them. The maximum keeps
// the mark from falling: with 3 withdrawn, settling 2 leaves it at 3.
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
  // A last picture sent 10,000 ms after the first packet with a timestamp of 9,400,000 µs gives
  // 600 ms. A timeline ahead of the clock gives 0.
  return std::chrono::milliseconds(std::max<std::int64_t>(0, (sent_at_us - shared_->last_dts_us[0]) / 1000));
}

bool StreamCarrier::wait_on_air(std::uint64_t number, std::chrono::milliseconds limit) const {
  const Clock::time_point until = Clock::now() + limit;
  std::unique_lock lock(shared_->mutex);
  for (;;) {
    // Looked at before the stop flag and the limit, so a limit of 0 still gets one true answer.
    if (wholly_on_air(*shared_, number)) return true;
    if (shared_->stopping.load()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    // Woken by each change of turn, and in steps for the sound's bound.
    shared_->changed.wait_for(lock, std::min<Clock::duration>(until - now, 50ms));
  }
}

Result<void> StreamCarrier::change_target(PublishTarget target, std::chrono::milliseconds limit) {
  return publish_to_new_target(*shared_, std::move(target), limit);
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

// A stop ends the wait too, as it sets the phase to stopped; when the limit passes, connecting is
// returned.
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
    // The test against 0 keeps a carrier with no composition opened from counting as delivered,
    // since 0 equals 0. With 3 opened and 2 on air the wait goes on, because the newest has yet to
    // take its turn.
    if (shared_->on_air != 0 && shared_->on_air == shared_->compositions_opened && shared_->on_air_ended &&
        shared_->queue.empty() &&
        (shared_->frames_delivered >= shared_->frames_written || shared_->all_acknowledged_locked()))
      return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    // The acknowledgements come without a wake-up: looked at in steps.
    shared_->changed.wait_for(lock, std::min<Clock::duration>(until - now, 50ms));
  }
}

}  // namespace orvex
