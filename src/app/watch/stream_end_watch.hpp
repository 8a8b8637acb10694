// A stream that ends by itself (its ffmpeg exits, or the ingest is lost for
// good) is settled at once: every 250 ms a look under the engine read lock,
// and when it has ended, the engine leaves it as a stop would (reaping its
// ffmpeg) under the write lock and the page hears "stream:stopped" with why:
// {"cause": <kind>, "message": <one sentence>}, the kind one of
// "end_stream", "ingest_closed", "ingest_unreachable", "composition_ended",
// "connection_unstable".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/periodic_thread.hpp"
#include "app/shared_state.hpp"
#include "app/shell/shell_interfaces.hpp"
#include "state/model.hpp"
#include "media/publish/stream_end.hpp"

namespace orvex {

// What the watch uses of the engine; the media engine fills it in.
struct StreamEndEngineView {
  // The running stream ended by itself (the caller holds the read lock).
  std::function<bool(const MediaEngine&)> ended;
  // Settles it; its end when a live stream was settled (the caller holds the write lock).
  std::function<std::optional<StreamEnd>(MediaEngine&)> settle;
};

// The payload of "stream:stopped" for `end`.
JsonValue stream_end_payload(const StreamEnd& end);

// One look: settles an ended stream and emits "stream:stopped"; true when it did.
bool settle_ended_stream_tick(EngineSlot& engine, const StreamEndEngineView& view, app::EventEmitter& events);

class StreamEndWatchTask {
 public:
  StreamEndWatchTask(std::shared_ptr<EngineSlot> engine, std::shared_ptr<app::EventEmitter> events,
                     StreamEndEngineView view, std::chrono::nanoseconds period = std::chrono::milliseconds(250));
  StreamEndWatchTask(const StreamEndWatchTask&) = delete;
  StreamEndWatchTask& operator=(const StreamEndWatchTask&) = delete;

 private:
  PeriodicThread thread_;
};

}  // namespace orvex
