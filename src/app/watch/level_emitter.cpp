/*
 * Turns the engine's live meters into one JSON event per tick. Under the shared engine lock a tick
 * reads each meter, lowers its stored peak and converts the figures; the payload is built and sent
 * once the lock is released. Other threads may write the same atomics meanwhile, so the peak falls
 * by compare-and-exchange.
 */
#include "app/watch/level_emitter.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "media/audio/audio_meters.hpp"
#include "media/media_log.hpp"
#include "state/json_text.hpp"

namespace orvex {

// For example, an rms of -2000 becomes -20 dBFS and 0.1 normalised. The clamp holds a peak above 0
// dBFS at 1.0, while its dBFS figure stays as measured.
MeterFigures meter_figures(std::int32_t rms, std::int32_t peak) {
  MeterFigures f;
  f.rms_dbfs = static_cast<float>(rms) / 100.0f;
  f.peak_dbfs = static_cast<float>(peak) / 100.0f;
  f.peak_normalized = std::clamp(std::pow(10.0f, f.peak_dbfs / 20.0f), 0.0f, 1.0f);
  f.rms_normalized = std::clamp(std::pow(10.0f, f.rms_dbfs / 20.0f), 0.0f, 1.0f);
  return f;
}

void lower_peak(std::atomic<std::int32_t>& peak, std::int32_t read_peak) {
  // Computed in 64 bits so that the subtraction cannot overflow. A peak of -1000 falls to -1033,
  // and one of -5990 stops at -6000.
  auto target = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{read_peak} - 33, -6000));
  std::int32_t current = peak.load();
  // A failed exchange reloads current, so the test is made again on the newest value; a peak
  // already at or below the target is left alone.
  while (current > target && !peak.compare_exchange_weak(current, target)) {
  }
}

std::string audio_levels_payload(const std::vector<std::pair<std::string, MeterFigures>>& meters) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, f] : meters) {
    if (!first) out += ",";
    first = false;
    json_text::append_string(out, key);
    out += ":{\"rms_dbfs\":";
    json_text::append_f32(out, f.rms_dbfs);
    out += ",\"peak_dbfs\":";
    json_text::append_f32(out, f.peak_dbfs);
    out += ",\"peak_normalized\":";
    json_text::append_f32(out, f.peak_normalized);
    out += ",\"rms_normalized\":";
    json_text::append_f32(out, f.rms_normalized);
    out += "}";
  }
  out += "}";
  return out;
}

void audio_levels_tick(EngineSlot& engine, const LevelsEngineView& view, app::EventEmitter& events) {
  std::vector<std::pair<std::string, MeterFigures>> meters;
  {
    // A long exclusive operation holds the engine: this tick is left out
    // (the page keeps the figures it has) rather than waiting for it.
    std::shared_lock lock(engine.mutex(), std::defer_lock);
    if (!lock.try_lock_for(EngineSlot::kReaderPatience)) return;
    if (engine.present() && view.visit_meters) {
      view.visit_meters(*engine.get(), [&](const std::string& key, std::atomic<std::int32_t>& rms,
                                           std::atomic<std::int32_t>& peak) {
        std::int32_t r = rms.load();
        std::int32_t p = peak.load();
        // The payload carries the peak as read, so the fall first shows in the next tick.
        lower_peak(peak, p);
        meters.emplace_back(key, meter_figures(r, p));
      });
    }
  }
  // Sent whether or not anyone listens; the outcome is not looked at.
  events.emit(kAudioLevelsEvent, audio_levels_payload(meters));
}

void start_default_input_meter(EngineSlot& engine, const LevelsEngineView& view) {
  // Waits for the lock without a limit, unlike a tick, because this start is not repeated here.
  std::shared_lock lock(engine.mutex());
  if (engine.present() && view.start_meter) view.start_meter(*engine.get(), audio::kDefaultMeterKey, std::nullopt);
  if (engine.present() && view.start_source_meters) view.start_source_meters(*engine.get());
  // Written whether or not a meter could be opened.
  log::info(kMediaLogTarget, "Audio: default input meter started");
}

// The thread's function holds shared pointers, so the slot and the emitter live as long as it
// does.
AudioLevelsEmitterTask::AudioLevelsEmitterTask(std::shared_ptr<EngineSlot> engine,
                                               std::shared_ptr<app::EventEmitter> events, LevelsEngineView view,
                                               std::chrono::nanoseconds period)
    : thread_("orvex-levels", period, [engine, events, view = std::move(view)] { audio_levels_tick(*engine, view, *events); }) {}

}  // namespace orvex
