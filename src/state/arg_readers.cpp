#include "state/arg_readers.hpp"

#include <fmt/format.h>
#include <limits>

namespace orvex {
namespace {

using namespace type_names;

using Object = JsonValue::object_t;
using Array = JsonValue::array_t;

constexpr std::uint32_t bit(std::size_t i) { return 1u << i; }

template <class T>
Result<void> error_of(const Result<T>& r) {
  return r.error();
}

// --- member rules over held values ---------------------------------------

Result<void> read_string(const JsonValue& v, std::string& out) {
  auto* s = v.get_ptr<const JsonValue::string_t*>();
  if (!s) return fail(invalid_type(describe_value(v), expect_string));
  out = *s;
  return success();
}

Result<void> read_optional_string(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  auto* s = v.get_ptr<const JsonValue::string_t*>();
  if (!s) return fail(invalid_type(describe_value(v), expect_string));
  out = *s;
  return success();
}

Result<void> read_bool(const JsonValue& v, bool& out) {
  auto* b = v.get_ptr<const JsonValue::boolean_t*>();
  if (!b) return fail(invalid_type(describe_value(v), expect_boolean));
  out = *b;
  return success();
}

template <class T>
Result<void> read_unsigned(const JsonValue& v, T& out, std::string_view expected) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expected));
  auto r = unsigned_from_number(*n, std::numeric_limits<T>::max(), expected);
  if (!r) return error_of(r);
  out = static_cast<T>(*r);
  return success();
}

Result<void> read_i32(const JsonValue& v, std::int32_t& out) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expect_i32));
  auto r = i32_from_number(*n);
  if (!r) return error_of(r);
  out = *r;
  return success();
}

Result<void> read_f32(const JsonValue& v, float& out, F32Range range) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expect_f32));
  auto r = f32_from_number(*n, range);
  if (!r) return error_of(r);
  out = *r;
  return success();
}

template <class T, class Reader>
Result<void> read_list(const JsonValue& v, std::vector<T>& out, Reader reader) {
  auto* arr = v.get_ptr<const Array*>();
  if (!arr) return fail(invalid_type(describe_value(v), expect_sequence));
  out.clear();
  out.reserve(arr->size());
  for (const JsonValue& element : *arr) {
    auto r = reader(element);
    if (!r) return error_of(r);
    out.push_back(std::move(*r));
  }
  return success();
}

template <class T, class Reader>
Result<void> read_nested(const JsonValue& v, T& out, Reader reader) {
  auto r = reader(v);
  if (!r) return error_of(r);
  out = std::move(*r);
  return success();
}

// Reads a record from an object (members in held order, unknown names
// skipped unseen, then the first required absent member in declaration
// order) or from an array (members by position). `field(i, value)` reads
// member i. Gives the set of members that were present.
template <class Field>
Result<std::uint32_t> read_struct(const JsonValue& v, const RecordShape& shape, Field&& field) {
  std::uint32_t seen = 0;
  const std::size_t n = shape.fields.size();
  if (auto* obj = v.get_ptr<const Object*>()) {
    for (const auto& [key, member] : *obj) {
      int i = shape.index_of(key);
      if (i < 0) continue;
      if (auto r = field(static_cast<std::size_t>(i), member); !r) return r.error();
      seen |= bit(static_cast<std::size_t>(i));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!(seen & bit(i)) && !(shape.optional_in_object & bit(i))) return fail(missing_field(shape.fields[i]));
    return seen;
  }
  if (auto* arr = v.get_ptr<const Array*>()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= arr->size()) {
        if (shape.optional_in_array & bit(i)) continue;
        return fail(invalid_length(i, shape.length_text));
      }
      if (auto r = field(i, (*arr)[i]); !r) return r.error();
      seen |= bit(i);
    }
    if (arr->size() > n) return fail(invalid_length(arr->size(), "fewer elements in array"));
    return seen;
  }
  return fail(invalid_type(describe_value(v), shape.type_text));
}

// Reads the members set aside from a tagged FilterKind by the variant's
// table. Unlike a held object, the set-aside members may repeat a name.
template <class Field>
Result<void> read_variant(const FilterContent& content, const RecordShape& shape, Field&& field) {
  const std::size_t n = shape.fields.size();
  if (!content.positional) {
    std::uint32_t seen = 0;
    for (const auto& [key, value] : content.members) {
      int i = shape.index_of(key);
      if (i < 0) continue;
      auto idx = static_cast<std::size_t>(i);
      if (seen & bit(idx)) return fail(duplicate_field(shape.fields[idx]));
      if (auto r = field(idx, *value); !r) return r;
      seen |= bit(idx);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!(seen & bit(i))) return fail(missing_field(shape.fields[i]));
    return success();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= content.elements.size()) return fail(invalid_length(i, shape.length_text));
    if (auto r = field(i, *content.elements[i]); !r) return r;
  }
  if (content.elements.size() > n)
    return fail(invalid_length(content.elements.size(),
                               fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s")));
  return success();
}

template <class E>
Result<E> enum_from_name(std::string_view name, std::span<const std::string_view> names) {
  auto i = index_of_name(names, name);
  if (!i) return fail(unknown_variant(name, names));
  return static_cast<E>(*i);
}

// A plain enumeration: its name as a string, or {"name": null}.
template <class E>
Result<E> unit_enum_from_json_value(const JsonValue& v, std::span<const std::string_view> names) {
  if (auto* s = v.get_ptr<const JsonValue::string_t*>()) return enum_from_name<E>(*s, names);
  if (auto* obj = v.get_ptr<const Object*>()) {
    if (obj->size() != 1) return fail(invalid_value("map", "map with a single key"));
    const auto& [name, content] = *obj->begin();
    auto e = enum_from_name<E>(name, names);
    if (!e) return e;
    if (!content.is_null()) return fail(invalid_type(describe_value(content), expect_unit));
    return e;
  }
  return fail(invalid_type(describe_value(v), "string or map"));
}

Result<std::size_t> variant_of_tag(const JsonValue& tag) {
  auto* s = tag.get_ptr<const JsonValue::string_t*>();
  if (!s) return fail(invalid_type(describe_value(tag), expect_variant_identifier));
  return filter_kind_variant_from_tag(*s);
}

}  // namespace

Result<std::size_t> filter_kind_variant_from_tag(std::string_view tag) {
  auto i = index_of_name(filter_kind_tags, tag);
  if (!i) return fail(unknown_variant(tag, filter_kind_tags));
  return *i;
}

Result<SourceKind> source_kind_variant_from_name(std::string_view name) {
  return enum_from_name<SourceKind>(name, source_kind_names);
}

Result<TransitionKind> transition_kind_variant_from_name(std::string_view name) {
  return enum_from_name<TransitionKind>(name, transition_kind_names);
}

Result<FilterKind> chroma_key_from_content(const FilterContent& content, F32Range range) {
  ChromaKey k;
  auto r = read_variant(content, filter_variant_shape(0), [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_string(v, k.color);
      case 1: return read_f32(v, k.tolerance, range);
      default: return read_f32(v, k.feather, range);
    }
  });
  if (!r) return r.error();
  return FilterKind{std::move(k)};
}

Result<FilterKind> color_correction_from_content(const FilterContent& content, F32Range range) {
  ColorCorrection k;
  auto r = read_variant(content, filter_variant_shape(1), [&](std::size_t i, const JsonValue& v) {
    float* slots[] = {&k.brightness, &k.contrast, &k.saturation, &k.hue_shift};
    return read_f32(v, *slots[i], range);
  });
  if (!r) return r.error();
  return FilterKind{k};
}

Result<FilterKind> sharpen_from_content(const FilterContent& content, F32Range range) {
  Sharpen k;
  auto r = read_variant(content, filter_variant_shape(2),
                        [&](std::size_t, const JsonValue& v) { return read_f32(v, k.strength, range); });
  if (!r) return r.error();
  return FilterKind{k};
}

Result<FilterKind> blur_from_content(const FilterContent& content, F32Range) {
  Blur k;
  auto r = read_variant(content, filter_variant_shape(3),
                        [&](std::size_t, const JsonValue& v) { return read_unsigned(v, k.radius, expect_u32); });
  if (!r) return r.error();
  return FilterKind{k};
}

Result<FilterKind> filter_kind_from_content(std::size_t variant, const FilterContent& content, F32Range range) {
  switch (variant) {
    case 0: return chroma_key_from_content(content, range);
    case 1: return color_correction_from_content(content, range);
    case 2: return sharpen_from_content(content, range);
    default: return blur_from_content(content, range);
  }
}

Result<FilterKind> filter_kind_from_json_value(const JsonValue& value) {
  FilterContent content;
  std::optional<std::size_t> variant;
  if (auto* obj = value.get_ptr<const Object*>()) {
    content.members.reserve(obj->size());
    for (const auto& [key, member] : *obj) {
      if (key == filter_kind_tag_key) {
        auto v = variant_of_tag(member);
        if (!v) return v.error();
        variant = *v;
      } else {
        content.members.emplace_back(key, &member);
      }
    }
    if (!variant) return fail(missing_field(filter_kind_tag_key));
  } else if (auto* arr = value.get_ptr<const Array*>()) {
    if (arr->empty()) return fail(missing_field(filter_kind_tag_key));
    auto v = variant_of_tag(arr->front());
    if (!v) return v.error();
    variant = *v;
    content.positional = true;
    for (std::size_t i = 1; i < arr->size(); ++i) content.elements.push_back(&(*arr)[i]);
  } else {
    return fail(invalid_type(describe_value(value), filter_kind_type_text));
  }
  return filter_kind_from_content(*variant, content, F32Range::refuse);
}

Result<SourceKind> source_kind_from_json_value(const JsonValue& value) {
  return unit_enum_from_json_value<SourceKind>(value, source_kind_names);
}

Result<TransitionKind> transition_kind_from_json_value(const JsonValue& value) {
  return unit_enum_from_json_value<TransitionKind>(value, transition_kind_names);
}

Result<RtmpTarget> rtmp_target_from_json_value(const JsonValue& value) {
  RtmpTarget t;
  auto r = read_struct(value, rtmp_target, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_string(v, t.label);
      case 1: return read_string(v, t.url);
      case 2: return read_string(v, t.stream_key);
      default: return read_optional_string(v, t.platform);
    }
  });
  if (!r) return r.error();
  return t;
}

Result<HotkeyBinding> hotkey_binding_from_json_value(const JsonValue& value) {
  HotkeyBinding b;
  auto r = read_struct(value, hotkey_binding, [&](std::size_t i, const JsonValue& v) {
    return read_string(v, i == 0 ? b.action : b.accelerator);
  });
  if (!r) return r.error();
  return b;
}

Result<TransitionConfig> transition_config_from_json_value(const JsonValue& value) {
  TransitionConfig c;
  auto r = read_struct(value, transition_config, [&](std::size_t i, const JsonValue& v) {
    if (i == 0) return read_nested(v, c.kind, transition_kind_from_json_value);
    return read_unsigned(v, c.duration_ms, expect_u64);
  });
  if (!r) return r.error();
  return c;
}

Result<AudioFilters> audio_filters_from_json_value(const JsonValue& value) {
  AudioFilters f;
  auto r = read_struct(value, audio_filters, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_bool(v, f.noise_suppression);
      case 1: return read_f32(v, f.noise_gate_db, F32Range::refuse);
      case 2: return read_bool(v, f.compressor);
      case 3: return read_bool(v, f.expander);
      case 4: return read_bool(v, f.limiter);
      default: return read_string(v, f.eq_preset);
    }
  });
  if (!r) return r.error();
  return f;
}

Result<RecordingSettings> recording_settings_from_json_value(const JsonValue& value) {
  RecordingSettings s;
  auto r = read_struct(value, recording_settings, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_string(v, s.output_dir);
      case 1: return read_string(v, s.format);
      default: return read_unsigned(v, s.quality_crf, expect_u8);
    }
  });
  if (!r) return r.error();
  return s;
}

Result<OutputSettings> output_settings_from_json_value(const JsonValue& value) {
  OutputSettings s;
  auto r = read_struct(value, output_settings, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_unsigned(v, s.width, expect_u32);
      case 1: return read_unsigned(v, s.height, expect_u32);
      case 2: return read_unsigned(v, s.fps, expect_u8);
      case 3: return read_unsigned(v, s.video_bitrate, expect_u32);
      case 4: return read_unsigned(v, s.audio_bitrate, expect_u32);
      default: return read_string(v, s.encoder);
    }
  });
  if (!r) return r.error();
  return s;
}

Result<Transform> transform_from_json_value(const JsonValue& value) {
  Transform t;
  auto r = read_struct(value, transform, [&](std::size_t i, const JsonValue& v) {
    float* slots[] = {&t.x, &t.y, &t.width, &t.height, &t.rotation, &t.opacity};
    return read_f32(v, *slots[i], F32Range::refuse);
  });
  if (!r) return r.error();
  return t;
}

Result<AudioSettings> audio_settings_from_json_value(const JsonValue& value) {
  AudioSettings s;
  auto r = read_struct(value, audio_settings, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_optional_string(v, s.device_id);
      case 1: return read_f32(v, s.gain_db, F32Range::refuse);
      case 2: return read_bool(v, s.mute);
      case 3: return read_bool(v, s.monitor);
      case 4: return read_i32(v, s.sync_offset_ms);
      default: return read_nested(v, s.filters, audio_filters_from_json_value);
    }
  });
  if (!r) return r.error();
  return s;
}

Result<SourceFilter> source_filter_from_json_value(const JsonValue& value) {
  SourceFilter f;
  auto r = read_struct(value, source_filter, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_string(v, f.id);
      case 1: return read_string(v, f.name);
      case 2: return read_bool(v, f.enabled);
      default: return read_nested(v, f.kind, filter_kind_from_json_value);
    }
  });
  if (!r) return r.error();
  return f;
}

Result<AppSettings> app_settings_from_json_value(const JsonValue& value) {
  AppSettings s;
  auto r = read_struct(value, app_settings, [&](std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return read_nested(v, s.output, output_settings_from_json_value);
      case 1: return read_list(v, s.rtmp_targets, rtmp_target_from_json_value);
      case 2: return read_bool(v, s.performance_mode);
      case 3: return read_string(v, s.theme);
      case 4: return read_optional_string(v, s.chosen_preset);
      case 5: return read_nested(v, s.recording, recording_settings_from_json_value);
      case 6: return read_list(v, s.hotkeys, hotkey_binding_from_json_value);
      case 7: return read_nested(v, s.transition, transition_config_from_json_value);
      case 8: return read_optional_string(v, s.marlowix_bot_id);
      default: return read_optional_string(v, s.marlowix_overlay_id);
    }
  });
  if (!r) return r.error();
  if (!(*r & bit(app_settings_hotkeys))) s.hotkeys = default_hotkeys();
  return s;
}

}  // namespace orvex
