// Recording commands: the programme written to a local MP4 or MKV file by a
// second ffmpeg of its own.
#include <fmt/format.h>

#include "app/commands/command_families.hpp"
#include "app/events.hpp"
#include "media/media_engine.hpp"
#include "state/json_text.hpp"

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
  CompactJson out;
  out.text = fmt::format("{{\"active\":{},\"path\":", status.active ? "true" : "false");
  if (status.path)
    json_text::append_string(out.text, *status.path);
  else
    out.text += "null";
  out.text += fmt::format(",\"duration_secs\":{},\"frames_written\":{},\"frames_dropped\":{}}}", status.duration_secs,
                          status.frames_written, status.frames_dropped);
  return out;
}

}  // namespace

void register_recording_commands(CommandRegistry& commands) {
  commands.add("start_recording", start_recording);
  commands.add("stop_recording", stop_recording);
  commands.add("get_recording_status", get_recording_status);
}

}  // namespace orvex
