/*
 * Keeps a capture going whose start may fail. If the first try works, its handle is returned as it
 * is and no extra thread runs; otherwise a worker gets the sending end of a new channel and
 * forwards frames from an inner capture that it starts and restarts. The outer handle and the
 * worker share the stop and pause flags, and the worker relays both to the inner capture.
 */
#include "media/capture/retrying_capture.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/capture/capture_wait.hpp"
#include "media/media_log.hpp"

namespace orvex {
namespace {

constexpr std::string_view kLogTarget = kCaptureLogTarget;
constexpr auto kForwardWait = std::chrono::milliseconds(100);

void retry_worker(const CaptureStart& start, const std::string& name, FrameSender frames, CaptureFlags flags) {
  std::optional<CaptureHandle> inner;
  std::optional<FrameReceiver> inner_frames;
  while (!flags.stopped() && !frames.is_closed()) {
    if (!inner) {
      // The wait comes before each try, the first included, since start has just failed in the
      // caller.
      if (!wait_unpaused_for(flags) || frames.is_closed()) break;
      auto started = start();
      if (!started) {
        log::debug(kLogTarget, "Capture for '{}' still cannot start: {}", name, started.message());
        continue;
      }
      auto rx = started->take_frame_receiver();
      if (!rx) {
        started->stop();
        continue;
      }
      log::info(kLogTarget, "Capture for '{}' started", name);
      inner.emplace(std::move(*started));
      inner_frames.emplace(std::move(*rx));
    }
    inner->set_paused(flags.is_paused());
    // The limited wait lets a stop or pause be noticed within about 100 ms when no frames come.
    auto got = inner_frames->recv_timeout(kForwardWait);
    if (got.status == RecvStatus::value) {
      if (frames.try_send(std::move(*got.value)) == OfferResult::closed) break;
    } else if (got.status == RecvStatus::closed || inner->ended()) {
      // Reached only when no frame was received, so frames still queued are forwarded before an
      // ended capture is dropped. The next round then waits and starts afresh.
      inner->stop();
      inner.reset();
      inner_frames.reset();
    }
  }
  if (inner) inner->stop();
}

}  // namespace

Result<CaptureHandle> start_retrying_capture(CaptureStart start, std::string source_name) {
  auto first = start();
  if (first) return first;
  log::warn(kLogTarget, "Capture for '{}' cannot start yet ({}); trying again every {} s", source_name, first.message(),
            kTargetRetryPeriod.count() / 1000);
  auto [tx, rx] = make_frame_channel();
  CaptureFlags flags{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  auto handle = CaptureHandle::start(std::move(rx), flags, "orvex-cap-retry", 0,
                                     [start = std::move(start), name = std::move(source_name), tx = std::move(tx),
                                      flags]() mutable { retry_worker(start, name, std::move(tx), flags); });
  if (!handle) return fail("Failed to spawn capture retry worker: " + handle.message());
  return handle;
}

}  // namespace orvex
