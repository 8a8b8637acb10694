// System commands: performance figures, the runtime diagnostics, the hardware
// encoder detection, the AI side process's status, the image file picker and
// the system permission pages.
#include "app/commands/system.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "app/commands/command_families.hpp"
#include "app/watch/perf_sampler.hpp"
#include "app/shell/shell_services.hpp"
#include "base/named_thread.hpp"
#include "base/utf8.hpp"
#include "media/engine/ai_sidecar_status.hpp"
#include "media/ffmpeg/encoder_availability.hpp"
#include "media/ffmpeg/ffmpeg_location.hpp"
#include "media/ffmpeg/ffmpeg_probe.hpp"
#include "media/engine/media_engine.hpp"
#include "platform/webview/desktop.hpp"
#include "state/json_writer.hpp"
#include "state/record_writing.hpp"

namespace orvex {
namespace {

// The graphical session: an X or a Wayland display to connect to.
struct DisplaySession {
  std::optional<std::string> display;
  std::optional<std::string> wayland;
  std::optional<std::string> xdg_runtime;
};

// The runtime diagnostics' answer.
struct RuntimeDiagnostics {
  DisplaySession display;
  std::vector<CameraInfo> cameras;
  std::vector<AudioDeviceInfo> audio_inputs;
  FfmpegStatus ffmpeg;
  AiSidecarStatus ai_sidecar;
  PerfMetrics perf;
  std::uint64_t checked_at = 0;
};

}  // namespace

namespace schema {

template <>
struct RecordTable<DisplaySession> {
  static constexpr auto value = record<DisplaySession>(
      "struct DisplaySession",
      computed<DisplaySession>("has_session",
                               [](const DisplaySession& s) {
                                 return (s.display && !s.display->empty()) || (s.wayland && !s.wayland->empty());
                               }),
      member("display", &DisplaySession::display),
      member("wayland", &DisplaySession::wayland),
      member("xdg_runtime", &DisplaySession::xdg_runtime));
};

template <>
struct RecordTable<RuntimeDiagnostics> {
  static constexpr auto value = record<RuntimeDiagnostics>(
      "struct RuntimeDiagnostics",
      computed<RuntimeDiagnostics>("platform", [](const RuntimeDiagnostics&) { return std::string_view("linux"); }),
      member("display", &RuntimeDiagnostics::display),
      member("cameras", &RuntimeDiagnostics::cameras),
      member("audio_inputs", &RuntimeDiagnostics::audio_inputs),
      member("ffmpeg", &RuntimeDiagnostics::ffmpeg),
      member("ai_sidecar", &RuntimeDiagnostics::ai_sidecar),
      computed<RuntimeDiagnostics>("cpu_percent", [](const RuntimeDiagnostics& d) { return d.perf.cpu_percent; }),
      computed<RuntimeDiagnostics>("fps", [](const RuntimeDiagnostics& d) { return d.perf.fps; }),
      computed<RuntimeDiagnostics>("encode_ms", [](const RuntimeDiagnostics& d) { return d.perf.encode_ms; }),
      member("checked_at", &RuntimeDiagnostics::checked_at));
};

}  // namespace schema

std::vector<platform::webview::FileFilter> image_file_filters() {
  platform::webview::FileFilter images{"Images", {}};
  for (const char* ext : {"png", "jpg", "jpeg", "gif", "bmp", "webp", "tiff", "avif"})
    images.patterns.push_back(std::string("*.") + ext);
  return {images};
}

namespace {

CompactJson get_perf_metrics(const SharedState& shared) { return {perf_metrics_json(perf_metrics(*shared.perf))}; }

// The desktop's settings page behind a refused permission: the sound
// settings for the microphone, the privacy settings for the camera. Screen
// and window capture need no permission on this desktop, so nothing is
// opened for them; the answer says so, for the page to show in place of a
// button that would do nothing.
Result<void> open_system_permission(const std::string& permission) {
  using platform::webview::SettingsPage;
  if (permission == "microphone") return platform::webview::open_settings_page(SettingsPage::sound);
  if (permission == "camera") return platform::webview::open_settings_page(SettingsPage::privacy);
  if (permission == "screen")
    return fail("Screen capture needs no system permission on this desktop, so there are no settings to open.");
  return fail(fmt::format("No system settings are known for the permission '{}'.", permission));
}

// The variable's value when it is set and valid UTF-8 (empty stays empty).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// ffmpeg_probe on a blocking thread; the absent status when that fails.
FfmpegStatus probe_on_blocking_thread(const std::string& ffmpeg) {
  auto status = std::make_shared<FfmpegStatus>();
  auto ran = run_on_own_thread("orvex-ffprobe", 0, [status, ffmpeg] {
    *status = ffmpeg_probe(ffmpeg, [&](const std::string& codec) { return encoder_available(ffmpeg, codec); });
  });
  if (!ran) return {};
  return *status;
}

std::uint64_t unix_seconds_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

CompactJson get_runtime_diagnostics(const MediaEngine& engine, const SharedState& shared) {
  RuntimeDiagnostics d;
  d.display = {env_text("DISPLAY"), env_text("WAYLAND_DISPLAY"), env_text("XDG_RUNTIME_DIR")};
  // A listing that fails is an empty list.
  if (auto cameras = engine.list_cameras()) d.cameras = std::move(*cameras);
  if (auto inputs = engine.list_audio_inputs()) d.audio_inputs = std::move(*inputs);
  d.ffmpeg = probe_on_blocking_thread(find_ffmpeg());
  d.ai_sidecar = ai_sidecar_status();
  d.perf = perf_metrics(*shared.perf);
  d.checked_at = unix_seconds_now();
  return {schema::compact_record_json(d)};
}

std::string detect_hw_encoder() {
  const std::string ffmpeg(kBareFfmpeg);
  return orvex::detect_hw_encoder(ffmpeg, [&](const std::string& codec) { return encoder_available(ffmpeg, codec); });
}

CompactJson get_ai_sidecar_status() {
  CompactJson out;
  ai_sidecar_status().serialize(out.text);
  return out;
}

// The native chooser for pictures, waited for on a blocking thread of its own;
// the chosen path, or null when the user cancels. The file is not opened.
Result<std::optional<std::string>> pick_image_file(app::ShellServices& shell) {
  auto chosen = std::make_shared<std::optional<Result<std::optional<std::string>>>>();
  auto ran = run_on_own_thread("orvex-dialog", 0, [chosen, &shell] { *chosen = shell.pick_open_file("", image_file_filters()); });
  if (!ran) return fail(fmt::format("dialog task failed: {}", ran.message()));
  if (!*chosen) return fail("dialog task failed: no answer");
  auto& picked = **chosen;
  if (!picked) return picked.error();
  if (!*picked) return std::optional<std::string>();
  return std::optional<std::string>(utf8::lossy(**picked));
}

}  // namespace

namespace {

constexpr ArgSpec kPermission[] = {{"permission", ArgType::string}};

}  // namespace

std::span<const CommandSpec> system_commands() {
  static constexpr CommandSpec kRows[] = {
      command_row<get_perf_metrics>("get_perf_metrics", {}, EngineUse::none, Lane::poll),
      command_row<open_system_permission>("open_system_permission", kPermission, EngineUse::none, Lane::slow),
      command_row<get_runtime_diagnostics>("get_runtime_diagnostics", {}, EngineUse::read, Lane::slow),
      command_row<static_cast<std::string (*)()>(detect_hw_encoder)>("detect_hw_encoder", {},
                                                                     EngineUse::none, Lane::slow),
      command_row<get_ai_sidecar_status>("get_ai_sidecar_status", {}, EngineUse::none),
      command_row<pick_image_file>("pick_image_file", {}, EngineUse::none, Lane::slow),
  };
  return kRows;
}

}  // namespace orvex
