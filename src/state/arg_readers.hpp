// Readers of the structured command arguments: each takes the held JSON value
// of one argument and gives the studio type, or an error whose one message
// (without position) the dispatcher puts into its invalid-argument answer.
//
// Also here: the readers of the four FilterKind variants over the members set
// aside from a tagged object or array, which the state-file reader shares.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "state/model.hpp"
#include "state/type_names.hpp"

namespace orvex {

// Name tables: text to value, or the unknown-variant error listing the names.
Result<std::size_t> filter_kind_variant_from_tag(std::string_view tag);
Result<SourceKind> source_kind_variant_from_name(std::string_view name);
Result<TransitionKind> transition_kind_variant_from_name(std::string_view name);

// The members of a FilterKind other than its tag: by name from an object (in
// the order they were held, repeats kept) or by position from an array.
struct FilterContent {
  bool positional = false;
  std::vector<std::pair<std::string_view, const JsonValue*>> members;
  std::vector<const JsonValue*> elements;
};

Result<FilterKind> chroma_key_from_content(const FilterContent& content, type_names::F32Range range);
Result<FilterKind> color_correction_from_content(const FilterContent& content, type_names::F32Range range);
Result<FilterKind> sharpen_from_content(const FilterContent& content, type_names::F32Range range);
Result<FilterKind> blur_from_content(const FilterContent& content, type_names::F32Range range);
// Dispatches on the variant ordinal of `filter_kind_variant_from_tag`.
Result<FilterKind> filter_kind_from_content(std::size_t variant, const FilterContent& content,
                                            type_names::F32Range range);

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
