// The readers of the structured command arguments (RtmpTarget, AppSettings,
// FilterKind, ...), as the dispatcher calls them. Each gives the value or the
// reader's message, which the dispatcher puts into its invalid-argument text.
#pragma once

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex::structured_args {

Result<RtmpTarget> read_rtmp_target(const JsonValue& value);
Result<HotkeyBinding> read_hotkey_binding(const JsonValue& value);
Result<TransitionConfig> read_transition_config(const JsonValue& value);
Result<AppSettings> read_app_settings(const JsonValue& value);
Result<AudioFilters> read_audio_filters(const JsonValue& value);
Result<AudioSettings> read_audio_settings(const JsonValue& value);
Result<FilterKind> read_filter_kind(const JsonValue& value);
Result<SourceFilter> read_source_filter(const JsonValue& value);
Result<Transform> read_transform(const JsonValue& value);
Result<SourceKind> read_source_kind(const JsonValue& value);

}  // namespace orvex::structured_args
