// The managed state that every command body reaches: five shared handles, each
// on one object behind its own lock, created once at start-up and never
// replaced. Copying a SharedState copies the handles, never the objects.
//
// Lock order: the engine lock may be held while the AppState lock is taken,
// never the reverse; a body releases the AppState lock before it waits for the
// engine. The blocking locks (AppState, PerfSample, sign-in session, preview
// slot) are held only for short steps that wait on nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/auth_state.hpp"
#include "base/guarded.hpp"
#include "platform/sys/system_sampler.hpp"
#include "state/model.hpp"
#include "state/app_state_handle.hpp"

namespace orvex {

// The media engine is defined by the media subsystem; the shell only holds it.
class MediaEngine;
// The engine's optional stream statistics record (media subsystem).
struct StreamStats;


// The engine slot: the engine behind its own reader/writer lock. It is empty
// until the media engine exists; command bodies that need the engine answer
// "command not available: <name>" while it is. Readers: listings, status,
// readiness, the background tasks. Writers: start, stop, rebuild, preview,
// recording, meters.
class EngineSlot {
 public:
  EngineSlot() = default;
  explicit EngineSlot(std::shared_ptr<MediaEngine> engine) : engine_(std::move(engine)) {}

  // How long a reader that repeats (a poll of the page, the level meters, the
  // performance sampler) waits for the engine before it gives what it read
  // last: two frames at 30 frames a second, about.
  static constexpr std::chrono::milliseconds kReaderPatience{50};

  std::shared_timed_mutex& mutex() { return mutex_; }
  // The engine itself; the caller holds mutex() as reader or writer.
  MediaEngine* get() const { return engine_.get(); }
  bool present() const { return engine_ != nullptr; }

 private:
  std::shared_timed_mutex mutex_;
  std::shared_ptr<MediaEngine> engine_;
};

// The latest performance figures; one per process.
struct PerfSample {
  platform::sys::SystemSampler system;  // as of its last refresh
  // When the CPU figures were last refreshed, and whether they are a rate
  // over a real interval yet (the refreshes at the start are milliseconds
  // apart, too short for the clock ticks that CPU times are counted in).
  std::chrono::steady_clock::time_point cpu_refreshed_at = std::chrono::steady_clock::now();
  bool cpu_measured = false;
  std::uint32_t pid = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_counter;  // the engine's preview frame counter
  std::shared_ptr<const StreamStats> encoder_stats;
  std::uint32_t fps = 0;
  float encode_ms = 0.0f;
};

// The most recent preview frame as one complete JPEG; empty before the first.
struct PreviewSlot {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> jpeg;

  void store(std::vector<std::uint8_t> image) {
    std::lock_guard lock(mutex);
    jpeg = std::move(image);
  }
  // A copy of the latest image, or an empty buffer before the first.
  std::vector<std::uint8_t> copy() {
    std::lock_guard lock(mutex);
    return jpeg ? *jpeg : std::vector<std::uint8_t>{};
  }
};

struct SharedState {
  AppStateHandle app_state;
  std::shared_ptr<EngineSlot> engine;
  std::shared_ptr<Guarded<PerfSample>> perf;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<PreviewSlot> preview_jpeg;

  // The five objects in their start-up form: the given state and engine, a
  // first performance sample for this process, the given sign-in (signed out
  // by default), no preview image.
  static SharedState create(AppStateHandle app_state, std::shared_ptr<MediaEngine> engine = nullptr,
                            AuthSession session = {});
  static SharedState create(AppState state, std::shared_ptr<MediaEngine> engine = nullptr,
                            AuthSession session = {});
};

}  // namespace orvex
