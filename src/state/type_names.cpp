#include "state/type_names.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/debug_text.hpp"
#include "state/json_text.hpp"

namespace orvex::type_names {
namespace {

constexpr std::uint32_t bits(std::initializer_list<int> indexes) {
  std::uint32_t m = 0;
  for (int i : indexes) m |= 1u << i;
  return m;
}

constexpr std::array<std::string_view, 5> app_state_fields{"scenes", "active_scene_id", "settings", "studio_mode",
                                                           "studio_preview_scene_id"};
constexpr std::array<std::string_view, 10> app_settings_fields{
    "output", "rtmp_targets", "performance_mode", "theme", "chosen_preset",
    "recording", "hotkeys", "transition", "marlowix_bot_id", "marlowix_overlay_id"};
constexpr std::array<std::string_view, 6> output_settings_fields{"width", "height", "fps",
                                                                 "video_bitrate", "audio_bitrate", "encoder"};
constexpr std::array<std::string_view, 4> rtmp_target_fields{"label", "url", "stream_key", "platform"};
constexpr std::array<std::string_view, 3> recording_settings_fields{"output_dir", "format", "quality_crf"};
constexpr std::array<std::string_view, 2> hotkey_binding_fields{"action", "accelerator"};
constexpr std::array<std::string_view, 2> transition_config_fields{"kind", "duration_ms"};
constexpr std::array<std::string_view, 3> scene_fields{"id", "name", "sources"};
constexpr std::array<std::string_view, 12> scene_source_fields{
    "id", "name", "kind", "transform", "visible", "preview_enabled", "on_air_enabled",
    "locked", "config", "ai_filters", "audio", "filters"};
constexpr std::array<std::string_view, 6> transform_fields{"x", "y", "width", "height", "rotation", "opacity"};
constexpr std::array<std::string_view, 4> source_filter_fields{"id", "name", "enabled", "kind"};
constexpr std::array<std::string_view, 6> audio_settings_fields{"device_id", "gain_db", "mute",
                                                                "monitor", "sync_offset_ms", "filters"};
constexpr std::array<std::string_view, 6> audio_filters_fields{"noise_suppression", "noise_gate_db", "compressor",
                                                               "expander", "limiter", "eq_preset"};
constexpr std::array<std::string_view, 3> ai_filters_fields{"background_mode", "noise_suppression", "auto_framing"};

constexpr std::array<std::string_view, 3> chroma_key_fields{"color", "tolerance", "feather"};
constexpr std::array<std::string_view, 4> color_correction_fields{"brightness", "contrast", "saturation",
                                                                  "hue_shift"};
constexpr std::array<std::string_view, 1> sharpen_fields{"strength"};
constexpr std::array<std::string_view, 1> blur_fields{"radius"};

constexpr std::array<std::string_view, 4> filter_tags{"chroma_key", "color_correction", "sharpen", "blur"};
constexpr std::array<std::string_view, 8> source_kinds{"screen", "window", "game", "camera",
                                                       "image", "browser", "audio_input", "text"};
constexpr std::array<std::string_view, 4> transition_kinds{"cut", "fade", "slide_left", "slide_right"};

const RecordShape variant_shapes[] = {
    {"struct variant FilterKind::ChromaKey", "struct variant FilterKind::ChromaKey with 3 elements",
     chroma_key_fields},
    {"struct variant FilterKind::ColorCorrection", "struct variant FilterKind::ColorCorrection with 4 elements",
     color_correction_fields},
    {"struct variant FilterKind::Sharpen", "struct variant FilterKind::Sharpen with 1 element", sharpen_fields},
    {"struct variant FilterKind::Blur", "struct variant FilterKind::Blur with 1 element", blur_fields},
};

// A float of magnitude at least FLT_MAX plus half its last unit rounds to
// infinity when narrowed.
constexpr double f32_overflow_threshold = 0x1.ffffffp+127;

}  // namespace

const RecordShape app_state{"struct AppState", "struct AppState with 5 elements", app_state_fields, bits({3, 4}),
                            bits({3, 4})};
const RecordShape app_settings{"struct AppSettings", "struct AppSettings with 10 elements", app_settings_fields,
                               bits({4, 5, 6, 7, 8, 9}), bits({4, 5, 6, 7, 8, 9})};
const RecordShape output_settings{"struct OutputSettings", "struct OutputSettings with 6 elements",
                                  output_settings_fields};
const RecordShape rtmp_target{"struct RtmpTarget", "struct RtmpTarget with 4 elements", rtmp_target_fields, bits({3}),
                              bits({3})};
const RecordShape recording_settings{"struct RecordingSettings", "struct RecordingSettings with 3 elements",
                                     recording_settings_fields};
const RecordShape hotkey_binding{"struct HotkeyBinding", "struct HotkeyBinding with 2 elements",
                                 hotkey_binding_fields};
const RecordShape transition_config{"struct TransitionConfig", "struct TransitionConfig with 2 elements",
                                    transition_config_fields};
const RecordShape scene{"struct Scene", "struct Scene with 3 elements", scene_fields};
const RecordShape scene_source{"struct SceneSource", "struct SceneSource with 12 elements", scene_source_fields,
                               bits({5, 6, 9, 10, 11}), bits({5, 6, 9, 10, 11})};
const RecordShape transform{"struct Transform", "struct Transform with 6 elements", transform_fields};
const RecordShape source_filter{"struct SourceFilter", "struct SourceFilter with 4 elements", source_filter_fields};
// `device_id` may be missing from an object only; an array must hold it.
const RecordShape audio_settings{"struct AudioSettings", "struct AudioSettings with 6 elements",
                                 audio_settings_fields, bits({0}), 0};
const RecordShape audio_filters{"struct AudioFilters", "struct AudioFilters with 6 elements", audio_filters_fields};
const RecordShape ai_filters{"struct AiFilters", "struct AiFilters with 3 elements", ai_filters_fields};

const std::span<const std::string_view> filter_kind_tags{filter_tags};
const std::span<const std::string_view> source_kind_names{source_kinds};
const std::span<const std::string_view> transition_kind_names{transition_kinds};

const RecordShape& filter_variant_shape(std::size_t ordinal) { return variant_shapes[ordinal]; }

int RecordShape::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i] == key) return static_cast<int>(i);
  return -1;
}

std::optional<std::size_t> index_of_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string describe_unsigned(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string describe_signed(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string describe_float(double value) {
  // The state writer has no text for non-finite values; name them plainly.
  if (std::isnan(value)) return "floating point `NaN`";
  if (std::isinf(value)) return value < 0 ? "floating point `-inf`" : "floating point `inf`";
  return fmt::format("floating point `{}`", json_text::format_f64(value));
}

std::string describe_string(std::string_view value) {
  std::string out = "string ";
  out.reserve(value.size() + 10);
  append_debug_quoted(out, value, C1Controls::escaped);
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return describe_unsigned(n.u);
    case Number::Kind::signed_int: return describe_signed(n.i);
    case Number::Kind::floating: break;
  }
  return describe_float(n.d);
}

std::optional<Number> number_of(const JsonValue& value) {
  Number n;
  if (auto* u = value.get_ptr<const JsonValue::number_unsigned_t*>()) {
    n.kind = Number::Kind::unsigned_int;
    n.u = *u;
  } else if (auto* i = value.get_ptr<const JsonValue::number_integer_t*>()) {
    // A held value may carry a non-negative signed integer; it is the same number.
    if (*i >= 0) {
      n.kind = Number::Kind::unsigned_int;
      n.u = static_cast<std::uint64_t>(*i);
    } else {
      n.kind = Number::Kind::signed_int;
      n.i = *i;
    }
  } else if (auto* d = value.get_ptr<const JsonValue::number_float_t*>()) {
    n.kind = Number::Kind::floating;
    n.d = *d;
  } else {
    return std::nullopt;
  }
  return n;
}

std::string describe_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return describe_bool(value.get_ref<const JsonValue::boolean_t&>());
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_float: return describe_number(*number_of(value));
    case JsonValue::value_t::string: return describe_string(value.get_ref<const JsonValue::string_t&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary: return "byte array";
    case JsonValue::value_t::discarded: break;
  }
  return "null";
}

Result<std::uint64_t> unsigned_from_number(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u > max) return fail(invalid_value(describe_unsigned(n.u), expected));
      return n.u;
    case Number::Kind::signed_int: return fail(invalid_value(describe_signed(n.i), expected));
    case Number::Kind::floating: break;
  }
  return fail(invalid_type(describe_float(n.d), expected));
}

Result<std::int32_t> i32_from_number(const Number& n) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  switch (n.kind) {
    case Number::Kind::unsigned_int:
      if (n.u > static_cast<std::uint64_t>(hi)) return fail(invalid_value(describe_unsigned(n.u), expect_i32));
      return static_cast<std::int32_t>(n.u);
    case Number::Kind::signed_int:
      if (n.i < lo) return fail(invalid_value(describe_signed(n.i), expect_i32));
      return static_cast<std::int32_t>(n.i);
    case Number::Kind::floating: break;
  }
  return fail(invalid_type(describe_float(n.d), expect_i32));
}

Result<float> f32_from_number(const Number& n, F32Range range) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return static_cast<float>(n.u);
    case Number::Kind::signed_int: return static_cast<float>(n.i);
    case Number::Kind::floating: break;
  }
  if (std::fabs(n.d) < f32_overflow_threshold) return static_cast<float>(n.d);
  if (range == F32Range::refuse) return fail(invalid_value(describe_float(n.d), expect_f32));
  if (std::isnan(n.d)) return std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  return n.d > 0 ? inf : -inf;
}

}  // namespace orvex::type_names
