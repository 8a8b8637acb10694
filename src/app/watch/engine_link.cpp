/*
 * Fills in the callbacks through which the shell's background tasks reach the media engine, so
 * those tasks need not know its methods. The callbacks that read, meter, probe or settle rely on
 * their caller to hold the engine lock. The recording-end watch is different: it takes the lock
 * itself, once to install its hook and again in the task that settles the recording.
 */
#include "app/watch/engine_link.hpp"

#include <fmt/format.h>

#include <mutex>

#include "app/shell/events.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "media/audio/audio_levels.hpp"
#include "media/engine/media_engine.hpp"
#include "media/publish/stream_status.hpp"

namespace orvex {
namespace {

// Owns its engine outright instead of going through an EngineSlot, so the listing calls take no
// engine lock here.
class EngineInventory final : public CaptureInventory {
 public:
  explicit EngineInventory(std::unique_ptr<MediaEngine> engine) : engine_(std::move(engine)) {}
  Result<std::pair<CaptureReadiness, CaptureReadiness>> capture_readiness() override {
    return engine_->capture_readiness();
  }
  Result<std::vector<CaptureTargetInfo>> list_screens() override { return engine_->list_screens(); }
  Result<std::vector<CaptureTargetInfo>> list_windows() override { return engine_->list_windows(); }
  Result<std::vector<CameraInfo>> list_cameras() override { return engine_->list_cameras(); }

 private:
  std::unique_ptr<MediaEngine> engine_;
};

}  // namespace

MediaEngineHooks media_engine_hooks() {
  MediaEngineHooks hooks;
  hooks.create = [](AppStateHandle state) -> Result<std::shared_ptr<MediaEngine>> {
    return std::make_shared<MediaEngine>(std::move(state));
  };
  hooks.frame_counter = [](MediaEngine& engine) { return engine.frame_counter(); };
  hooks.perf.stream_stats = [](MediaEngine& engine) -> std::shared_ptr<const StreamStats> {
    return engine.stream_stats();
  };
  hooks.perf.encode_time_us = [](const StreamStats& stats) { return stats.encode_time_us.load(); };
  // The visitor receives references to the live atomics, not copies, which is what lets the
  // emitter lower a peak in place.
  hooks.levels.visit_meters = [](MediaEngine& engine, const MeterVisitor& visit) {
    engine.visit_meters(
        [&](const std::string& key, audio::AudioLevels& levels) { visit(key, levels.rms, levels.peak); });
  };
  // The same watch tries a change again that could not go on air.
  hooks.stream_end.ended = [](const MediaEngine& engine) {
    return engine.stream_ended_by_itself() || engine.change_due();
  };
  hooks.stream_end.settle = [](MediaEngine& engine) {
    // A stream's end is taken first, and a change is retried only when there was none. The empty
    // result of a retry tells the watch to emit nothing.
    std::optional<StreamEnd> end = engine.take_stream_end();
    if (!end) engine.retry_change();
    return end;
  };
  hooks.levels.start_meter = [](MediaEngine& engine, const std::string& key,
                                const std::optional<std::string>& device) { engine.start_meter(key, device); };
  hooks.begin_probes = [](MediaEngine& engine) {
    engine.begin_live_codec_choice();
    engine.begin_recording_preflight();
  };
  hooks.levels.start_source_meters = [](MediaEngine& engine) { engine.start_source_meters(); };
  hooks.watch_recording_end = [](const std::shared_ptr<EngineSlot>& slot, std::shared_ptr<app::EventEmitter> events) {
    std::unique_lock lock(slot->mutex());
    if (!slot->present()) return;
    // Heard on the recording's thread: the engine is settled and the page
    // told from a task of its own, which takes the engine lock in turn.
    slot->get()->set_recording_end_hook([weak = std::weak_ptr<EngineSlot>(slot), events](const std::string&) {
      auto task = run_blocking("orvex-rec-ended", 0, [weak, events] {
        // The hook is stored in the engine and the engine sits in the slot, so a strong pointer
        // here would be a cycle that keeps all of them alive. A slot already destroyed leaves
        // nothing to settle.
        auto engine = weak.lock();
        if (!engine) return;
        bool settled = false;
        {
          std::unique_lock lock(engine->mutex());
          if (engine->present()) settled = engine->get()->settle_ended_recording();
        }
        // Emitted after the lock is released, and only if this task did the settling.
        if (settled) emit_event(*events, "recording:stopped", nullptr);
      });
      if (!task)
        log::warn(kMediaLogTarget, "A recording that ended is settled at the next command: {}", task.message());
    });
  };
  return hooks;
}

Result<std::unique_ptr<CaptureInventory>> make_engine_inventory(AppStateHandle state) {
  return std::unique_ptr<CaptureInventory>(std::make_unique<EngineInventory>(std::make_unique<MediaEngine>(std::move(state))));
}

// The limit is handed to shut_down alone; the wait for the exclusive lock comes before it and is
// not counted.
void stop_engine_children(EngineSlot& engine, std::chrono::milliseconds recording_limit) {
  std::unique_lock lock(engine.mutex());
  if (engine.present()) engine.get()->shut_down(recording_limit);
}

}  // namespace orvex
