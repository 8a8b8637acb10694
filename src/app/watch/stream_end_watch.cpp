/*
 * Looks for an ended stream under the shared lock and takes the exclusive one only when there is
 * something to settle, so the frequent idle looks do not shut out other readers.
 */
#include "app/watch/stream_end_watch.hpp"

#include <mutex>
#include <shared_mutex>

#include "app/shell/events.hpp"
#include "base/log.hpp"

namespace orvex {

bool settle_ended_stream_tick(EngineSlot& engine, const StreamEndEngineView& view, app::EventEmitter& events) {
  if (!view.ended || !view.settle) return false;
  {
    std::shared_lock lock(engine.mutex());
    if (!engine.present() || !view.ended(*engine.get())) return false;
  }
  std::optional<StreamEnd> end;
  {
    // The shared lock had to be released first, since it cannot be upgraded. The engine may have
    // gone in between, hence the second presence check.
    std::unique_lock lock(engine.mutex());
    if (engine.present()) end = view.settle(*engine.get());
  }
  if (end) emit_event(events, "stream:stopped", stream_end_payload(*end));
  return end.has_value();
}

JsonValue stream_end_payload(const StreamEnd& end) {
  return JsonValue{{"cause", std::string(stream_end_cause_name(end.cause))}, {"message", end.message}};
}

StreamEndWatchTask::StreamEndWatchTask(std::shared_ptr<EngineSlot> engine, std::shared_ptr<app::EventEmitter> events,
                                       StreamEndEngineView view, std::chrono::nanoseconds period)
    : thread_("orvex-stream-end", period,
              [engine, events, view = std::move(view)] { settle_ended_stream_tick(*engine, view, *events); }) {}

}  // namespace orvex
