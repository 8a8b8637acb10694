// The "audio:levels" event: every 33 ms the figures of every audio level meter
// of the engine go to the page, and each meter's held peak falls by 0.33 dB
// (never below -60 dBFS). Also the start of the always-on meter of the
// default input.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/periodic_thread.hpp"
#include "app/shared_state.hpp"
#include "app/shell/shell_interfaces.hpp"

namespace orvex {

inline constexpr const char* kAudioLevelsEvent = "audio:levels";

// One meter's figures at a tick, in the order of the payload's members.
struct MeterFigures {
  float rms_dbfs = 0;
  float peak_dbfs = 0;
  float peak_normalized = 0;
  float rms_normalized = 0;
};

// From a meter's rms and peak in whole hundredths of a dBFS.
MeterFigures meter_figures(std::int32_t rms, std::int32_t peak);

// The peak after one tick: the smaller of its value and max(peak - 33, -6000),
// taken with an atomic fetch-minimum against the audio threads' writes.
void lower_peak(std::atomic<std::int32_t>& peak, std::int32_t read_peak);

// {"<key>":{"rms_dbfs":..,"peak_dbfs":..,"peak_normalized":..,"rms_normalized":..},...}; "{}" for none.
std::string audio_levels_payload(const std::vector<std::pair<std::string, MeterFigures>>& meters);

// What the level emitter and the default meter use of the engine; the media
// engine fills it in. `visit_meters` calls the visitor for every meter under
// the meters' mutex; the caller holds the engine read lock.
using MeterVisitor =
    std::function<void(const std::string& key, std::atomic<std::int32_t>& rms, std::atomic<std::int32_t>& peak)>;
struct LevelsEngineView {
  std::function<void(MediaEngine&, const MeterVisitor&)> visit_meters;
  // AudioMeters::start(key, device name or none): replaces the meter under the key.
  std::function<void(MediaEngine&, const std::string& key, const std::optional<std::string>& device)> start_meter;
  // A meter for every stored audio input source, on its own device.
  std::function<void(MediaEngine&)> start_source_meters;
};

// One tick of the emitter: read and lower every meter, send the payload; no
// payload when the engine lock cannot be had within EngineSlot::kReaderPatience.
void audio_levels_tick(EngineSlot& engine, const LevelsEngineView& view, app::EventEmitter& events);

// start_default_input_meter_task: the meter "__default__" on the default
// input, and the meters of the stored audio input sources.
void start_default_input_meter(EngineSlot& engine, const LevelsEngineView& view);

// audio_levels_emitter_task on a thread of its own ("orvex-levels"): ticks at
// once and then every 33 ms from its start (missed ticks caught up), until
// the object is destroyed.
class AudioLevelsEmitterTask {
 public:
  AudioLevelsEmitterTask(std::shared_ptr<EngineSlot> engine, std::shared_ptr<app::EventEmitter> events,
                         LevelsEngineView view = {}, std::chrono::nanoseconds period = std::chrono::milliseconds(33));
  AudioLevelsEmitterTask(const AudioLevelsEmitterTask&) = delete;
  AudioLevelsEmitterTask& operator=(const AudioLevelsEmitterTask&) = delete;

 private:
  PeriodicThread thread_;
};

}  // namespace orvex
