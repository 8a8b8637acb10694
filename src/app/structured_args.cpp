/*
 * Forwards each structured command argument to the state reader for its type and returns that
 * reader's result as it comes. Nothing is checked, defaulted or logged on the way, so a rule about
 * the content of a value belongs in the state reader.
 */
#include "app/structured_args.hpp"

#include "state/arg_readers.hpp"

namespace orvex::structured_args {

// The value is only borrowed by const reference, and a failure keeps the state reader's message,
// which the caller can quote.
Result<RtmpTarget> read_rtmp_target(const JsonValue& value) { return rtmp_target_from_json_value(value); }
Result<HotkeyBinding> read_hotkey_binding(const JsonValue& value) { return hotkey_binding_from_json_value(value); }
Result<TransitionConfig> read_transition_config(const JsonValue& value) {
  return transition_config_from_json_value(value);
}
Result<AppSettings> read_app_settings(const JsonValue& value) { return app_settings_from_json_value(value); }
Result<AudioFilters> read_audio_filters(const JsonValue& value) { return audio_filters_from_json_value(value); }
Result<AudioSettings> read_audio_settings(const JsonValue& value) { return audio_settings_from_json_value(value); }
Result<FilterKind> read_filter_kind(const JsonValue& value) { return filter_kind_from_json_value(value); }
Result<SourceFilter> read_source_filter(const JsonValue& value) { return source_filter_from_json_value(value); }
Result<Transform> read_transform(const JsonValue& value) { return transform_from_json_value(value); }
Result<SourceKind> read_source_kind(const JsonValue& value) { return source_kind_from_json_value(value); }

}  // namespace orvex::structured_args
