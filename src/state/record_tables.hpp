// The one declaration of every studio record's JSON form: for each record
// its type text and its members in declaration order, with the key, the
// member, and whether it may be missing (and what it then takes: the value
// the record is made with, unless a default is named). The file reader, the
// argument readers and the writers all work from these tables; the names of
// the plain enumerations and the tags of the filter variants are here too.
//
// `RecordTable<R>::value` holds the record's type text ("struct Scene") and
// its members in declaration order, each `member("key", &R::field)`,
// `optional_member(...)` (may be missing from either form; it keeps the value
// the record is made with, or takes the named default: `hotkeys` takes
// `default_hotkeys`) or `optional_in_object(...)` (`device_id`: may be missing
// from an object only). The four FilterKind variants have tables of their own
// with their tag; FilterKindForm holds the tag key "type", the tags in variant
// order and the whole value's type text; EnumNames<E> the names of SourceKind
// and TransitionKind (source_kind_name, transition_kind_name and
// filter_kind_tag answer from them). The length text ("struct Scene with 3
// elements") is derived from the table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "state/model.hpp"
#include "state/record_schema.hpp"

namespace orvex::schema {

template <>
struct RecordTable<AppState> {
  static constexpr auto value = record<AppState>(
      "struct AppState",
      member("scenes", &AppState::scenes),
      member("active_scene_id", &AppState::active_scene_id),
      member("settings", &AppState::settings),
      optional_member("studio_mode", &AppState::studio_mode),
      optional_member("studio_preview_scene_id", &AppState::studio_preview_scene_id));
};

template <>
struct RecordTable<AppSettings> {
  static constexpr auto value = record<AppSettings>(
      "struct AppSettings",
      member("output", &AppSettings::output),
      member("rtmp_targets", &AppSettings::rtmp_targets),
      member("performance_mode", &AppSettings::performance_mode),
      member("theme", &AppSettings::theme),
      optional_member("chosen_preset", &AppSettings::chosen_preset),
      optional_member("recording", &AppSettings::recording),
      // A stored settings object without "hotkeys" has the 14 default
      // bindings; an empty list is no bindings.
      optional_member("hotkeys", &AppSettings::hotkeys, default_hotkeys),
      optional_member("transition", &AppSettings::transition),
      optional_member("marlowix_bot_id", &AppSettings::marlowix_bot_id),
      optional_member("marlowix_overlay_id", &AppSettings::marlowix_overlay_id),
      optional_member("marlowix_origin", &AppSettings::marlowix_origin));
};

template <>
struct RecordTable<OutputSettings> {
  static constexpr auto value = record<OutputSettings>(
      "struct OutputSettings",
      member("width", &OutputSettings::width),
      member("height", &OutputSettings::height),
      member("fps", &OutputSettings::fps),
      member("video_bitrate", &OutputSettings::video_bitrate),
      member("audio_bitrate", &OutputSettings::audio_bitrate),
      member("encoder", &OutputSettings::encoder));
};

template <>
struct RecordTable<RtmpTarget> {
  static constexpr auto value = record<RtmpTarget>(
      "struct RtmpTarget",
      member("label", &RtmpTarget::label),
      member("url", &RtmpTarget::url),
      member("stream_key", &RtmpTarget::stream_key),
      optional_member("platform", &RtmpTarget::platform));
};

template <>
struct RecordTable<RecordingSettings> {
  static constexpr auto value = record<RecordingSettings>(
      "struct RecordingSettings",
      member("output_dir", &RecordingSettings::output_dir),
      member("format", &RecordingSettings::format),
      member("quality_crf", &RecordingSettings::quality_crf));
};

template <>
struct RecordTable<HotkeyBinding> {
  static constexpr auto value = record<HotkeyBinding>(
      "struct HotkeyBinding",
      member("action", &HotkeyBinding::action),
      member("accelerator", &HotkeyBinding::accelerator));
};

template <>
struct RecordTable<TransitionConfig> {
  static constexpr auto value = record<TransitionConfig>(
      "struct TransitionConfig",
      member("kind", &TransitionConfig::kind),
      member("duration_ms", &TransitionConfig::duration_ms));
};

template <>
struct RecordTable<Scene> {
  static constexpr auto value = record<Scene>(
      "struct Scene",
      member("id", &Scene::id),
      member("name", &Scene::name),
      member("sources", &Scene::sources));
};

template <>
struct RecordTable<SceneSource> {
  static constexpr auto value = record<SceneSource>(
      "struct SceneSource",
      member("id", &SceneSource::id),
      member("name", &SceneSource::name),
      member("kind", &SceneSource::kind),
      member("transform", &SceneSource::transform),
      member("visible", &SceneSource::visible),
      optional_member("preview_enabled", &SceneSource::preview_enabled),
      optional_member("on_air_enabled", &SceneSource::on_air_enabled),
      member("locked", &SceneSource::locked),
      member("config", &SceneSource::config),
      optional_member("ai_filters", &SceneSource::ai_filters),
      optional_member("audio", &SceneSource::audio),
      optional_member("filters", &SceneSource::filters));
};

template <>
struct RecordTable<Transform> {
  static constexpr auto value = record<Transform>(
      "struct Transform",
      member("x", &Transform::x),
      member("y", &Transform::y),
      member("width", &Transform::width),
      member("height", &Transform::height),
      member("rotation", &Transform::rotation),
      member("opacity", &Transform::opacity));
};

template <>
struct RecordTable<SourceFilter> {
  static constexpr auto value = record<SourceFilter>(
      "struct SourceFilter",
      member("id", &SourceFilter::id),
      member("name", &SourceFilter::name),
      member("enabled", &SourceFilter::enabled),
      member("kind", &SourceFilter::kind));
};

template <>
struct RecordTable<AudioSettings> {
  static constexpr auto value = record<AudioSettings>(
      "struct AudioSettings",
      optional_in_object("device_id", &AudioSettings::device_id),
      member("gain_db", &AudioSettings::gain_db),
      member("mute", &AudioSettings::mute),
      member("monitor", &AudioSettings::monitor),
      member("sync_offset_ms", &AudioSettings::sync_offset_ms),
      member("filters", &AudioSettings::filters));
};

template <>
struct RecordTable<AudioFilters> {
  static constexpr auto value = record<AudioFilters>(
      "struct AudioFilters",
      member("noise_suppression", &AudioFilters::noise_suppression),
      member("noise_gate_db", &AudioFilters::noise_gate_db),
      member("compressor", &AudioFilters::compressor),
      member("expander", &AudioFilters::expander),
      member("limiter", &AudioFilters::limiter),
      member("eq_preset", &AudioFilters::eq_preset));
};

template <>
struct RecordTable<AiFilters> {
  static constexpr auto value = record<AiFilters>(
      "struct AiFilters",
      member("background_mode", &AiFilters::background_mode),
      member("noise_suppression", &AiFilters::noise_suppression),
      member("auto_framing", &AiFilters::auto_framing));
};

// The variants of FilterKind, each with the tag that names it in "type".
// Every variant member is required.
template <>
struct RecordTable<ChromaKey> {
  static constexpr std::string_view tag = "chroma_key";
  static constexpr auto value = record<ChromaKey>(
      "struct variant FilterKind::ChromaKey",
      member("color", &ChromaKey::color),
      member("tolerance", &ChromaKey::tolerance),
      member("feather", &ChromaKey::feather));
};

template <>
struct RecordTable<ColorCorrection> {
  static constexpr std::string_view tag = "color_correction";
  static constexpr auto value = record<ColorCorrection>(
      "struct variant FilterKind::ColorCorrection",
      member("brightness", &ColorCorrection::brightness),
      member("contrast", &ColorCorrection::contrast),
      member("saturation", &ColorCorrection::saturation),
      member("hue_shift", &ColorCorrection::hue_shift));
};

template <>
struct RecordTable<Sharpen> {
  static constexpr std::string_view tag = "sharpen";
  static constexpr auto value = record<Sharpen>(
      "struct variant FilterKind::Sharpen",
      member("strength", &Sharpen::strength));
};

template <>
struct RecordTable<Blur> {
  static constexpr std::string_view tag = "blur";
  static constexpr auto value = record<Blur>(
      "struct variant FilterKind::Blur",
      member("radius", &Blur::radius));
};

// FilterKind as a whole: the tag member, the expected text of a value that
// is neither object nor array, and the tags in the order of the variants.
struct FilterKindForm {
  static constexpr std::string_view tag_key = "type";
  static constexpr std::string_view type_text = "internally tagged enum FilterKind";
  static constexpr std::size_t variants = std::variant_size_v<FilterKind>;
  static constexpr auto tags = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, variants>{RecordTable<std::variant_alternative_t<I, FilterKind>>::tag...};
  }(std::make_index_sequence<variants>{});
};

template <>
struct EnumNames<SourceKind> {
  static constexpr std::array<std::string_view, 8> value{"screen", "window", "game",        "camera",
                                                         "image",  "browser", "audio_input", "text"};
};

template <>
struct EnumNames<TransitionKind> {
  static constexpr std::array<std::string_view, 4> value{"cut", "fade", "slide_left", "slide_right"};
};

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::value[static_cast<std::size_t>(value)];
}

}  // namespace orvex::schema
