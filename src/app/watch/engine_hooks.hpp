// Everything the shell asks of the media engine, in one place: how to create
// it, and what the performance sampler and the level emitter read of it. The
// media engine fills these in; until then the engine slot stays empty and the
// commands that need the engine answer "command not available: <name>".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/watch/level_emitter.hpp"
#include "app/watch/perf_sampler.hpp"
#include "app/shared_state.hpp"
#include "app/watch/stream_end_watch.hpp"
#include "base/result.hpp"

namespace orvex {

struct MediaEngineHooks {
  // MediaEngine::new, given a handle on the locked AppState (the engine keeps
  // it). An error stops the start-up: "Failed to initialise media engine: <error>".
  std::function<Result<std::shared_ptr<MediaEngine>>(AppStateHandle)> create;
  // The engine's preview frame counter, read once under the engine read lock.
  std::function<std::shared_ptr<std::atomic<std::uint64_t>>(MediaEngine&)> frame_counter;
  PerfEngineView perf;
  LevelsEngineView levels;
  // Starts the engine's slow start-up probes (the live encoder's test
  // encodes) in the background; called under the engine read lock, returns at once.
  std::function<void(MediaEngine&)> begin_probes;
  StreamEndEngineView stream_end;
  // Once the engine stands: a recording that ends by itself settles the
  // engine and emits "recording:stopped".
  std::function<void(const std::shared_ptr<EngineSlot>&, std::shared_ptr<app::EventEmitter>)> watch_recording_end;
};

}  // namespace orvex
