// What the machine offers the studio: the runtime diagnostics report, the
// hardware encoder detection and the AI side process's status.
#include <chrono>
#include <cstdlib>
#include <future>

#include "app/commands/available_commands.hpp"
#include "app/perf_sampler.hpp"
#include "base/named_thread.hpp"
#include "base/utf8.hpp"
#include "media/ai_sidecar_status.hpp"
#include "media/encoder_availability.hpp"
#include "media/ffmpeg_location.hpp"
#include "media/ffmpeg_probe.hpp"
#include "media/media_engine.hpp"
#include "state/json_text.hpp"
#include "state/result_writers.hpp"

namespace orvex {
namespace {

// The variable's value when it is set and valid UTF-8 (empty stays empty).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  if (!utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value)
    json_text::append_string(out, *value);
  else
    out += "null";
}

template <class Info>
std::string engine_listing(const SharedState& shared, Result<std::vector<Info>> (MediaEngine::*list)(),
                           void (*write)(const std::vector<Info>&, std::string&)) {
  std::vector<Info> items;
  {
    std::shared_lock lock(shared.engine->mutex());
    if (shared.engine->present()) {
      auto listed = (shared.engine->get()->*list)();
      if (listed) items = std::move(*listed);  // a failed listing reports as empty
    }
  }
  std::string out;
  write(items, out);
  return out;
}

// ffmpeg_probe on a blocking thread; the absent status when that fails.
FfmpegStatus probe_on_blocking_thread(const std::string& ffmpeg) {
  auto status = std::make_shared<FfmpegStatus>();
  auto task = run_blocking("orvex-ffprobe", 0, [status, ffmpeg] {
    *status = ffmpeg_probe(ffmpeg, [&](const std::string& codec) { return encoder_available(ffmpeg, codec); });
  });
  if (!task) return {};
  try {
    task->get();
  } catch (...) {
    return {};
  }
  return *status;
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

std::string runtime_diagnostics_json(const SharedState& shared) {
  const auto display = env_text("DISPLAY");
  const auto wayland = env_text("WAYLAND_DISPLAY");
  const auto xdg_runtime = env_text("XDG_RUNTIME_DIR");
  std::string out = "{\"platform\":\"linux\",\"display\":{\"has_session\":";
  // A graphical session here is an X or a Wayland display to connect to.
  bool session = (display && !display->empty()) || (wayland && !wayland->empty());
  out += session ? "true" : "false";
  out += ",\"display\":";
  append_optional(out, display);
  out += ",\"wayland\":";
  append_optional(out, wayland);
  out += ",\"xdg_runtime\":";
  append_optional(out, xdg_runtime);
  out += "},\"cameras\":";
  out += engine_listing<CameraInfo>(shared, &MediaEngine::list_cameras, write_camera_list_json);
  out += ",\"audio_inputs\":";
  out += engine_listing<AudioDeviceInfo>(shared, &MediaEngine::list_audio_inputs, write_audio_device_list_json);
  out += ",\"ffmpeg\":";
  write_ffmpeg_status_json(probe_on_blocking_thread(find_ffmpeg()), out);
  write_ai_sidecar_diagnostics_entry(ai_sidecar_status(), out);
  const PerfMetrics perf = perf_metrics(*shared.perf);
  out += ",\"cpu_percent\":";
  json_text::append_f32(out, perf.cpu_percent);
  out += ",\"fps\":" + std::to_string(perf.fps);
  out += ",\"encode_ms\":";
  json_text::append_f32(out, perf.encode_ms);
  out += ",\"checked_at\":" + std::to_string(unix_seconds_now());
  out += "}";
  return out;
}

Result<void> register_system_commands(CommandRegistry& registry) {
  auto diagnostics = registry.add("get_runtime_diagnostics", [](const CommandContext& ctx) -> Result<std::string> {
    return runtime_diagnostics_json(ctx.shared);
  });
  if (!diagnostics) return diagnostics;
  auto encoder = registry.add("detect_hw_encoder", [](const CommandContext&) -> Result<std::string> {
    const std::string ffmpeg(kBareFfmpeg);
    return json_string(detect_hw_encoder(ffmpeg, [&](const std::string& codec) { return encoder_available(ffmpeg, codec); }));
  });
  if (!encoder) return encoder;
  return registry.add("get_ai_sidecar_status", [](const CommandContext&) -> Result<std::string> {
    std::string out;
    ai_sidecar_status().serialize(out);
    return out;
  });
}

}  // namespace orvex
