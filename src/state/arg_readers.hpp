// Reading of the page's command arguments: the argument types, one reader per
// type, and the reading of a call's arguments object (keys in row order, the
// first key that fails ends the call before the body runs). Each reader takes
// the held JSON value of one argument and gives the studio type, or an error
// whose one message (without position) goes into the invalid-argument answer.
// Records are read by their tables (state/record_tables.hpp), by the same rules
// as the file reader (state/held_record_read.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

// Name tables: text to value, or the unknown-variant error listing the names.
Result<std::size_t> filter_kind_variant_from_tag(std::string_view tag);
Result<SourceKind> source_kind_variant_from_name(std::string_view name);
Result<TransitionKind> transition_kind_variant_from_name(std::string_view name);

// The members of a tagged FilterKind other than its tag: the object's other
// members by name, or the array's elements after the first by position.
struct FilterContent {
  const JsonValue& value;
};

Result<FilterKind> chroma_key_from_content(const FilterContent& content);
Result<FilterKind> color_correction_from_content(const FilterContent& content);
Result<FilterKind> sharpen_from_content(const FilterContent& content);
Result<FilterKind> blur_from_content(const FilterContent& content);
// Dispatches on the variant ordinal of `filter_kind_variant_from_tag`.
Result<FilterKind> filter_kind_from_content(std::size_t variant, const FilterContent& content);

// Command arguments. A number beyond the 32-bit float range given for a
// 32-bit float member is refused, so no infinity reaches the studio state.
Result<RtmpTarget> rtmp_target_from_json_value(const JsonValue& value);
Result<HotkeyBinding> hotkey_binding_from_json_value(const JsonValue& value);
Result<TransitionConfig> transition_config_from_json_value(const JsonValue& value);
Result<AudioFilters> audio_filters_from_json_value(const JsonValue& value);
Result<RecordingSettings> recording_settings_from_json_value(const JsonValue& value);
Result<OutputSettings> output_settings_from_json_value(const JsonValue& value);
Result<FilterKind> filter_kind_from_json_value(const JsonValue& value);
Result<Transform> transform_from_json_value(const JsonValue& value);
Result<AudioSettings> audio_settings_from_json_value(const JsonValue& value);
Result<SourceFilter> source_filter_from_json_value(const JsonValue& value);
Result<AppSettings> app_settings_from_json_value(const JsonValue& value);
Result<SourceKind> source_kind_from_json_value(const JsonValue& value);
Result<TransitionKind> transition_kind_from_json_value(const JsonValue& value);

enum class ArgType : std::uint8_t {
  string,
  boolean,
  number,  // any JSON number, narrowed to a 32-bit float
  i32,
  u8,
  u32,
  string_array,
  any,  // any JSON value, null included, unchanged
  rtmp_target,
  hotkey_binding,
  transition_config,
  app_settings,
  audio_filters,
  audio_settings,
  filter_kind,
  source_filter,
  transform,
  source_kind,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, bool, float, std::int32_t, std::uint8_t, std::uint32_t,
                              std::vector<std::string>, JsonValue, RtmpTarget, HotkeyBinding, TransitionConfig,
                              AppSettings, AudioFilters, AudioSettings, FilterKind, SourceFilter, Transform,
                              SourceKind>;

// The variant holds the types in the order of ArgType, so a type's index in
// ArgValue is its ArgType.
static_assert(std::variant_size_v<ArgValue> == static_cast<std::size_t>(ArgType::source_kind) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ArgType::source_kind), ArgValue>,
                             SourceKind>);

// The type's name in the frame's registration messages ("string", "u8", "RtmpTarget").
std::string_view arg_type_name(ArgType type);

// Failure of one argument: the key and the reader's reason.
struct ArgFailure {
  std::string key;
  std::string reason;
  bool missing = false;
};

// Reads one value as the given type; the error is the reader's message
// ("invalid type: integer `5`, expected a string"), in the forms and value
// descriptions of the state readers (state/type_names.hpp).
Result<ArgValue> read_arg_value(ArgType type, const JsonValue& value);

// Reads every argument in order, giving one value per spec; the first
// failure is returned.
std::variant<std::vector<ArgValue>, ArgFailure> read_command_args(std::span<const ArgSpec> specs,
                                                                   const JsonValue& arguments);

}  // namespace orvex
