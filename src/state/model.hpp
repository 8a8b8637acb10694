// The persisted studio state: AppState and every record inside it, with
// their constructors and default values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/url_credentials.hpp"

namespace orvex {

// Free-form JSON held for a source's `config` and for command arguments.
// nlohmann::json keeps object members in ascending key order and numbers as
// unsigned, signed or floating values.
using JsonValue = nlohmann::json;

enum class SourceKind : std::uint8_t { screen, window, game, camera, image, browser, audio_input, text };
enum class TransitionKind : std::uint8_t { cut, fade, slide_left, slide_right };

const char* source_kind_name(SourceKind kind);

struct OutputSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t fps = 0;
  std::uint32_t video_bitrate = 0;
  std::uint32_t audio_bitrate = 0;
  std::string encoder;
  bool operator==(const OutputSettings&) const = default;
};

struct RtmpTarget {
  std::string label;
  std::string url;
  std::string stream_key;  // plain text in memory; protected in the state file
  std::optional<std::string> platform;
  // The protected text of a stored key that could not be turned back (the key
  // store did not answer, or holds another key). It is written back as it was
  // until it can be read again or a new key replaces it; `stream_key` is empty
  // meanwhile. No JSON form of the target carries it.
  std::string unreadable_key = {};
  // The same for a url that carries credentials (a password, a token) and
  // is kept protected whole in the state file; `url` is empty meanwhile.
  std::string unreadable_url = {};
  // Whether `url` stood protected in the state file when it was loaded, or
  // in the settings it replaced (carry_unreadable_keys): it stays protected
  // while it may still hold a key the target had before. A mark of how the
  // url is stored, not of the target: equality leaves it out, and no JSON
  // form carries it.
  bool url_kept_protected = false;
  // The parts of `url` (its path, its host's name) known to hold a key the
  // target had before where the credential rule leaves them readable: they
  // are masked wherever the url is shown. Found when the settings it replaced
  // were carried over (carry_unreadable_keys); a load cannot know them. The
  // same kind of mark as url_kept_protected.
  UrlMask url_parts_kept_secret = UrlMask::credentials;
  bool operator==(const RtmpTarget& other) const {
    return label == other.label && url == other.url && stream_key == other.stream_key &&
           platform == other.platform && unreadable_key == other.unreadable_key &&
           unreadable_url == other.unreadable_url;
  }
};

// The default value is RecordingSettings::default: the default folder, "mkv", 23.
struct RecordingSettings {
  std::string output_dir;
  std::string format = "mkv";
  std::uint8_t quality_crf = 23;
  bool operator==(const RecordingSettings&) const = default;
};

struct HotkeyBinding {
  std::string action;
  std::string accelerator;
  bool operator==(const HotkeyBinding&) const = default;
};

// The default value is a cut of 500 ms.
struct TransitionConfig {
  TransitionKind kind = TransitionKind::cut;
  std::uint64_t duration_ms = 500;
  bool operator==(const TransitionConfig&) const = default;
};

// The companion service's HTTPS origin as the studio ships; a setting may name another.
inline constexpr std::string_view kDefaultCompanionOrigin = "https://api.marlowix.com";

struct AppSettings {
  OutputSettings output;
  std::vector<RtmpTarget> rtmp_targets;
  bool performance_mode = false;
  std::string theme;
  std::optional<std::string> chosen_preset;
  RecordingSettings recording;
  std::vector<HotkeyBinding> hotkeys;
  TransitionConfig transition;
  std::optional<std::string> marlowix_bot_id;
  std::optional<std::string> marlowix_overlay_id;
  // The companion service's origin (scheme, host, optional port); the page's
  // content security policy admits it, read once at start-up.
  std::string marlowix_origin = std::string(kDefaultCompanionOrigin);
  bool operator==(const AppSettings&) const = default;
};

struct Transform {
  float x = 0, y = 0, width = 0, height = 0, rotation = 0, opacity = 0;
  bool operator==(const Transform&) const = default;
};

struct ChromaKey {
  std::string color;
  float tolerance = 0;
  float feather = 0;
  bool operator==(const ChromaKey&) const = default;
};
struct ColorCorrection {
  float brightness = 0, contrast = 0, saturation = 0, hue_shift = 0;
  bool operator==(const ColorCorrection&) const = default;
};
struct Sharpen {
  float strength = 0;
  bool operator==(const Sharpen&) const = default;
};
struct Blur {
  std::uint32_t radius = 0;
  bool operator==(const Blur&) const = default;
};

// Tagged by "type" in JSON: "chroma_key", "color_correction", "sharpen", "blur".
using FilterKind = std::variant<ChromaKey, ColorCorrection, Sharpen, Blur>;
const char* filter_kind_tag(const FilterKind& kind);

struct SourceFilter {
  std::string id;
  std::string name;
  bool enabled = false;
  FilterKind kind;
  bool operator==(const SourceFilter&) const = default;
};

struct AudioFilters {
  bool noise_suppression = false;
  float noise_gate_db = -45.0f;
  bool compressor = false;
  bool expander = false;
  bool limiter = false;
  std::string eq_preset = "flat";
  bool operator==(const AudioFilters&) const = default;
};

// The default value is AudioSettings::default: no device, 0 dB, default filters.
struct AudioSettings {
  std::optional<std::string> device_id;
  float gain_db = 0.0f;
  bool mute = false;
  bool monitor = false;
  std::int32_t sync_offset_ms = 0;
  AudioFilters filters;
  bool operator==(const AudioSettings&) const = default;
};

// The default value: no background mode, both flags off.
struct AiFilters {
  std::string background_mode;
  bool noise_suppression = false;
  bool auto_framing = false;
  bool operator==(const AiFilters&) const = default;
};

struct SceneSource {
  std::string id;
  std::string name;
  SourceKind kind = SourceKind::screen;
  Transform transform;
  bool visible = true;
  bool preview_enabled = true;
  bool on_air_enabled = true;
  bool locked = false;
  JsonValue config = JsonValue::object();
  AiFilters ai_filters;
  AudioSettings audio;
  std::vector<SourceFilter> filters;
  bool operator==(const SceneSource&) const = default;
};

struct Scene {
  std::string id;
  std::string name;
  std::vector<SceneSource> sources;
  bool operator==(const Scene&) const = default;

  // A scene with a fresh id, the given name and no sources.
  static Result<Scene> create(std::string name);
};

struct AppState {
  std::vector<Scene> scenes;
  std::string active_scene_id;
  AppSettings settings;
  bool studio_mode = false;
  std::optional<std::string> studio_preview_scene_id;
  bool operator==(const AppState&) const = default;

  // The first-run state: one scene "Scene 1", no hotkeys, 1920x1080 at 60 fps.
  static AppState default_state();

  // Reads the exact text form of the state file (defined with the reader).
  // Failures carry the reader's message with " at line L column C".
  static Result<AppState> from_json_text(std::string_view text);
};

// The 14 bindings used when stored settings carry no "hotkeys".
std::vector<HotkeyBinding> default_hotkeys();

// A random version 4 UUID in its 36-character lowercase text form, from the
// operating system's cryptographic random source.
Result<std::string> new_uuid_v4();

}  // namespace orvex
