// Until the state readers of the structured types are in this tree, a
// structured argument cannot be read and its command fails on that key.
#include "app/structured_args.hpp"

namespace orvex::structured_args {

namespace {
Error not_built(const char* type) { return fail(std::string("the reader of ") + type + " is not built yet"); }
}  // namespace

Result<RtmpTarget> read_rtmp_target(const JsonValue&) { return not_built("RtmpTarget"); }
Result<HotkeyBinding> read_hotkey_binding(const JsonValue&) { return not_built("HotkeyBinding"); }
Result<TransitionConfig> read_transition_config(const JsonValue&) { return not_built("TransitionConfig"); }
Result<AppSettings> read_app_settings(const JsonValue&) { return not_built("AppSettings"); }
Result<AudioFilters> read_audio_filters(const JsonValue&) { return not_built("AudioFilters"); }
Result<AudioSettings> read_audio_settings(const JsonValue&) { return not_built("AudioSettings"); }
Result<FilterKind> read_filter_kind(const JsonValue&) { return not_built("FilterKind"); }
Result<SourceFilter> read_source_filter(const JsonValue&) { return not_built("SourceFilter"); }
Result<Transform> read_transform(const JsonValue&) { return not_built("Transform"); }
Result<SourceKind> read_source_kind(const JsonValue&) { return not_built("SourceKind"); }

}  // namespace orvex::structured_args
