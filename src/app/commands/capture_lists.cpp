// The capture-target and device listings and the capture readiness: each
// reads the machine under the engine's shared lock and answers compact JSON.
#include "app/commands/available_commands.hpp"
#include "app/commands/engine_access.hpp"
#include "media/media_engine.hpp"
#include "state/result_writers.hpp"

namespace orvex {
namespace {

template <class List, class Write>
Result<std::string> answer_list(Result<List> listed, Write write) {
  if (!listed) return listed.error();
  std::string out;
  write(*listed, out);
  return out;
}

// A listing that cannot fail.
Result<std::string> targets(const CommandContext& ctx, std::vector<CaptureTargetInfo> (MediaEngine::*list)()) {
  return answer_list(with_engine_shared(ctx, [&](MediaEngine& e) { return (e.*list)(); }),
                     write_capture_target_list_json);
}

// A listing whose failure text is the command's error.
template <class Info>
Result<std::string> devices(const CommandContext& ctx, Result<std::vector<Info>> (MediaEngine::*list)(),
                            void (*write)(const std::vector<Info>&, std::string&)) {
  auto listed = with_engine_shared(ctx, [&](MediaEngine& e) { return (e.*list)(); });
  if (!listed) return listed.error();
  return answer_list(std::move(*listed), write);
}

}  // namespace

std::string capture_readiness_json(const std::pair<CaptureReadiness, CaptureReadiness>& records) {
  std::string out = "{";
  write_capture_readiness_json("screen", records.first, out);
  write_capture_readiness_json("window", records.second, out);
  out += "}";
  return out;
}

Result<void> register_capture_list_commands(CommandRegistry& registry) {
  using Body = CommandBody;
  const std::pair<const char*, Body> bodies[] = {
      {"list_screens", [](const CommandContext& ctx) { return targets(ctx, &MediaEngine::list_screens); }},
      {"list_windows", [](const CommandContext& ctx) { return targets(ctx, &MediaEngine::list_windows); }},
      // Games are captured as windows: the same list.
      {"list_games", [](const CommandContext& ctx) { return targets(ctx, &MediaEngine::list_windows); }},
      {"list_cameras",
       [](const CommandContext& ctx) {
         return devices<CameraInfo>(ctx, &MediaEngine::list_cameras, write_camera_list_json);
       }},
      {"list_audio_inputs",
       [](const CommandContext& ctx) {
         return devices<AudioDeviceInfo>(ctx, &MediaEngine::list_audio_inputs, write_audio_device_list_json);
       }},
      {"list_audio_outputs",
       [](const CommandContext& ctx) {
         return devices<AudioDeviceInfo>(ctx, &MediaEngine::list_audio_outputs, write_audio_device_list_json);
       }},
      {"get_capture_readiness",
       [](const CommandContext& ctx) -> Result<std::string> {
         auto records = with_engine_shared(ctx, [](MediaEngine& e) { return e.capture_readiness(); });
         if (!records) return records.error();
         return capture_readiness_json(*records);
       }},
  };
  for (const auto& [name, body] : bodies) {
    auto added = registry.add(name, body);
    if (!added) return added;
  }
  return success();
}

}  // namespace orvex
