// The capture-target and device listings and the capture readiness, each
// read from the machine at the call and answered as compact JSON.
#include "app/commands/command_families.hpp"
#include "app/rows/result_writers.hpp"
#include "state/json_writer.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/engine/media_engine.hpp"

namespace orvex {
namespace {

// Passes a failed listing on as the command's error, and otherwise lets `write` fill the answer's
// text. Info sets both the list's element type and the writer's parameter, so a list cannot meet a
// writer for another type.
template <class Info>
Result<CompactJson> written(Result<std::vector<Info>> listed, void (*write)(const std::vector<Info>&, std::string&)) {
  if (!listed) return std::move(listed).error();
  CompactJson out;
  write(*listed, out.text);
  return out;
}

// For listings that come as a plain list, with no error to pass on.
CompactJson targets(const std::vector<CaptureTargetInfo>& list) {
  CompactJson out;
  write_capture_target_list_json(list, out.text);
  return out;
}

// The row's EngineUse::read makes the dispatcher hold the engine lock shared until the body
// returns, so the body takes no lock itself.
CompactJson list_screens(const MediaEngine& engine) { return targets(engine.list_screens()); }
CompactJson list_windows(const MediaEngine& engine) { return targets(engine.list_windows()); }
// Games are captured as windows: the same list.
CompactJson list_games(const MediaEngine& engine) { return targets(engine.list_windows()); }

Result<CompactJson> list_cameras(const MediaEngine& engine) {
  return written<CameraInfo>(engine.list_cameras(), write_camera_list_json);
}

Result<CompactJson> list_audio_inputs(const MediaEngine& engine) {
  return written<AudioDeviceInfo>(engine.list_audio_inputs(), write_audio_device_list_json);
}

// The outputs are no business of the engine: listed on a blocking thread.
Result<CompactJson> list_audio_outputs() {
  // With EngineUse::none no engine lock is taken, so this listing also answers while the engine is
  // absent.
  return written<AudioDeviceInfo>(
      audio::run_listing_on_blocking_thread([] { return audio::enumerate_audio_outputs(); }),
      write_audio_device_list_json);
}

CompactJson get_capture_readiness(const MediaEngine& engine) {
  // One call yields both records, so they come from the same hold of the engine lock.
  const auto [screen, window] = engine.capture_readiness();
  CompactJson out;
  json::CompactWriter w(out.text);
  w.begin_object();
  // The order of these two calls is the order of the keys in the answer.
  write_capture_readiness_json("screen", screen, w);
  write_capture_readiness_json("window", window, w);
  w.end_object();
  return out;
}

}  // namespace

// The rows have static storage, which keeps the returned span valid after the call.
std::span<const CommandSpec> capture_list_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<list_screens>("list_screens", {}, EngineUse::read),
      command_row<list_windows>("list_windows", {}, EngineUse::read),
      command_row<list_games>("list_games", {}, EngineUse::read),
      command_row<list_cameras>("list_cameras", {}, EngineUse::read),
      command_row<list_audio_inputs>("list_audio_inputs", {}, EngineUse::read),
      command_row<list_audio_outputs>("list_audio_outputs", {}, EngineUse::none),
      command_row<get_capture_readiness>("get_capture_readiness", {}, EngineUse::read),
  };
  return kRows;
}

}  // namespace orvex
