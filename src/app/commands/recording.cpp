// Recording commands: the programme written to a local MP4 or MKV file by a
// second ffmpeg of its own.

#include "app/commands/command_families.hpp"
#include "app/shell/events.hpp"
#include "media/engine/media_engine.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// "recording:started" goes out only once the recording's ffmpeg runs. The
// file begins and ends at the presses, not when the engine got to them.
Result<std::string> start_recording(MediaEngine& engine, app::EventEmitter& events, CallArrival press) {
  auto path = engine.start_recording(press.at);
  if (!path) return path;
  emit_event(events, "recording:started", JsonValue(*path));
  return path;
}

// The cut takes effect as the stop arrives, while the engine may still be
// busy with a change-over; the rest waits for the engine.
void cut_recording(const MediaEngine& engine, CallArrival press) noexcept { engine.cut_recording(press.at); }

void stop_recording(MediaEngine& engine, app::EventEmitter& events, CallArrival press) {
  engine.stop_recording(press.at);
  emit_event(events, "recording:stopped", nullptr);
}

// The five members in this order, compact.
CompactJson get_recording_status(const MediaEngine& engine) {
  return {schema::compact_record_json(engine.recording_status())};
}

// While a change-over holds the engine: the recording as it is now (a stop
// cut at its press already reads as over), not the answer from before.
CompactJson get_recording_status_while_held(const MediaEngine& engine) {
  return {schema::compact_record_json(engine.recording_status_while_held())};
}

}  // namespace

std::span<const CommandSpec> recording_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<start_recording>("start_recording", {}, EngineUse::write),
      write_row_with_arrival_step<stop_recording, cut_recording>("stop_recording", {}),
      poll_row<get_recording_status, get_recording_status_while_held>("get_recording_status", {}),
  };
  return kRows;
}

}  // namespace orvex
