// Readers of the structured command arguments: each takes the held JSON value
// of one argument and gives the studio type, or an error whose one message
// (without position) the dispatcher puts into its invalid-argument answer.
// They read every record by its table (state/record_tables.hpp), by the same
// rules as the file reader (state/held_record_read.hpp).
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace orvex
