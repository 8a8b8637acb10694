// Recording commands: the programme written to a local MP4 or MKV file by a
// second ffmpeg of its own.

#include "app/commands/command_families.hpp"
#include "app/shell/events.hpp"
#include "media/engine/media_engine.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// "recording:started" goes out only once the recording's ffmpeg runs.
Result<std::string> start_recording(MediaEngine& engine, app::EventEmitter& events) {
  auto path = engine.start_recording();
  if (!path) return path;
  emit_event(events, "recording:started", JsonValue(*path));
  return path;
}

void stop_recording(MediaEngine& engine, app::EventEmitter& events) {
  engine.stop_recording();
  emit_event(events, "recording:stopped", nullptr);
}

// The five members in this order, compact.
CompactJson get_recording_status(const MediaEngine& engine) {
  const RecordingStatus status = engine.recording_status();
  return {schema::compact_record_json(status)};
}

}  // namespace

std::span<const CommandSpec> recording_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<start_recording>("start_recording", {}, EngineUse::write),
      command_row<stop_recording>("stop_recording", {}, EngineUse::write),
      command_row<get_recording_status>("get_recording_status", {}, EngineUse::read, Lane::poll),
  };
  return kRows;
}

}  // namespace orvex
