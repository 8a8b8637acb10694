/*
 * Walks the studio's state records and writes them as JSON through a Writer, in compact or pretty
 * layout. Each record has a write_json overload that emits its members in a fixed order and calls
 * the overloads of the records inside it, so a whole state comes from one recursive pass. The
 * Writer carries the separators and indentation, which is why each key must be followed by exactly
 * one value and each begin by its matching end. Stream keys can be replaced on the way out: the
 * replacements travel as a span from the state through the settings to the single target.
 */
#include "state/json_write.hpp"

namespace orvex {
namespace {

// The element type picks the write_json overload at compile time. An empty vector still writes an
// empty array, so the member never goes missing from its record.
template <json::Layout L, class T>
void write_list(json::Writer<L>& w, const std::vector<T>& items) {
  w.begin_array();
  for (const T& item : items) write_json(w, item);
  w.end_array();
}

// Takes the stream key apart from the target so that a caller can put another text in its place;
// the target's own stream_key is not read here.
template <json::Layout L>
void write_target(json::Writer<L>& w, const RtmpTarget& t, const std::string& stream_key) {
  w.begin_object();
  w.key("label");
  w.string(t.label);
  w.key("url");
  w.string(t.url);
  w.key("stream_key");
  w.string(stream_key);
  w.key("platform");
  // An unset optional is written as null and its key stays, which keeps it distinct from a
  // platform set to an empty string.
  w.optional_string(t.platform);
  w.end_object();
}

// `stream_keys` empty: the keys as held in memory.
template <json::Layout L>
void write_settings(json::Writer<L>& w, const AppSettings& s, std::span<const std::string> stream_keys) {
  w.begin_object();
  w.key("output");
  write_json(w, s.output);
  w.key("rtmp_targets");
  w.begin_array();
  for (std::size_t i = 0; i < s.rtmp_targets.size(); ++i) {
    const RtmpTarget& t = s.rtmp_targets[i];
    // Replacements are matched by position, so the span must follow the order of rtmp_targets. A
    // target beyond its end gets the key held in memory: with three targets and two replacements,
    // the third target writes its own. Both branches are const lvalues, so no key is copied here.
    write_target(w, t, i < stream_keys.size() ? stream_keys[i] : t.stream_key);
  }
  w.end_array();
  w.key("performance_mode");
  w.boolean(s.performance_mode);
  w.key("theme");
  w.string(s.theme);
  w.key("chosen_preset");
  w.optional_string(s.chosen_preset);
  w.key("recording");
  write_json(w, s.recording);
  w.key("hotkeys");
  write_json(w, s.hotkeys);
  w.key("transition");
  write_json(w, s.transition);
  w.key("marlowix_bot_id");
  w.optional_string(s.marlowix_bot_id);
  w.key("marlowix_overlay_id");
  w.optional_string(s.marlowix_overlay_id);
  w.end_object();
}

template <json::Layout L>
void write_state(json::Writer<L>& w, const AppState& s, std::span<const std::string> stream_keys) {
  w.begin_object();
  w.key("scenes");
  write_list(w, s.scenes);
  w.key("active_scene_id");
  w.string(s.active_scene_id);
  w.key("settings");
  write_settings(w, s.settings, stream_keys);
  w.key("studio_mode");
  w.boolean(s.studio_mode);
  w.key("studio_preview_scene_id");
  w.optional_string(s.studio_preview_scene_id);
  w.end_object();
}

}  // namespace

template <json::Layout L>
void write_json(json::Writer<L>& w, const AppState& state) {
  // The empty span means no replacement, so this form carries the stream keys as they stand in
  // memory.
  write_state(w, state, {});
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const AppSettings& settings) {
  write_settings(w, settings, {});
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const OutputSettings& o) {
  w.begin_object();
  w.key("width");
  w.unsigned_int(o.width);
  w.key("height");
  w.unsigned_int(o.height);
  w.key("fps");
  // fps is an 8-bit integer; unsigned_int widens it, so 60 is written as the number 60 and not as
  // the character '<'.
  w.unsigned_int(o.fps);
  w.key("video_bitrate");
  w.unsigned_int(o.video_bitrate);
  w.key("audio_bitrate");
  w.unsigned_int(o.audio_bitrate);
  w.key("encoder");
  w.string(o.encoder);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const RtmpTarget& target) {
  write_target(w, target, target.stream_key);
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const RecordingSettings& r) {
  w.begin_object();
  w.key("output_dir");
  w.string(r.output_dir);
  w.key("format");
  w.string(r.format);
  w.key("quality_crf");
  w.unsigned_int(r.quality_crf);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const HotkeyBinding& b) {
  w.begin_object();
  w.key("action");
  w.string(b.action);
  w.key("accelerator");
  w.string(b.accelerator);
  w.end_object();
}

// Lets the list of bindings be written as a value of its own, as write_settings does for
// "hotkeys".
template <json::Layout L>
void write_json(json::Writer<L>& w, const std::vector<HotkeyBinding>& bindings) {
  write_list(w, bindings);
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const TransitionConfig& t) {
  w.begin_object();
  w.key("kind");
  // Kinds are written by name, not by ordinal, so the text does not depend on the numeric values
  // of the enumerators.
  w.string(transition_kind_name(t.kind));
  w.key("duration_ms");
  w.unsigned_int(t.duration_ms);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const Scene& scene) {
  w.begin_object();
  w.key("id");
  w.string(scene.id);
  w.key("name");
  w.string(scene.name);
  w.key("sources");
  write_list(w, scene.sources);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const SceneSource& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  w.key("kind");
  w.string(source_kind_name(s.kind));
  w.key("transform");
  write_json(w, s.transform);
  w.key("visible");
  w.boolean(s.visible);
  w.key("preview_enabled");
  w.boolean(s.preview_enabled);
  w.key("on_air_enabled");
  w.boolean(s.on_air_enabled);
  w.key("locked");
  w.boolean(s.locked);
  w.key("config");
  // config is free-form JSON, so it goes through the recursive JsonValue overload at the end of
  // the writers instead of a fixed list of members.
  write_json(w, s.config);
  w.key("ai_filters");
  write_json(w, s.ai_filters);
  w.key("audio");
  write_json(w, s.audio);
  w.key("filters");
  write_list(w, s.filters);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const Transform& t) {
  w.begin_object();
  w.key("x");
  // Floats must stay 32-bit up to the writer: 0.1f is written as 0.1, but widened to double first
  // it would come out as 0.10000000149011612.
  w.f32(t.x);
  w.key("y");
  w.f32(t.y);
  w.key("width");
  w.f32(t.width);
  w.key("height");
  w.f32(t.height);
  w.key("rotation");
  w.f32(t.rotation);
  w.key("opacity");
  w.f32(t.opacity);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const SourceFilter& f) {
  w.begin_object();
  w.key("id");
  w.string(f.id);
  w.key("name");
  w.string(f.name);
  w.key("enabled");
  w.boolean(f.enabled);
  w.key("kind");
  write_json(w, f.kind);
  w.end_object();
}

// The tag and the fields of the active alternative share one flat object, for example
// {"type":"blur","radius":4}. At most one get_if below succeeds. A new alternative in FilterKind
// needs its own branch here, or only its "type" would be written.
template <json::Layout L>
void write_json(json::Writer<L>& w, const FilterKind& kind) {
  w.begin_object();
  w.key("type");
  w.string(filter_kind_tag(kind));
  if (const auto* k = std::get_if<ChromaKey>(&kind)) {
    w.key("color");
    w.string(k->color);
    w.key("tolerance");
    w.f32(k->tolerance);
    w.key("feather");
    w.f32(k->feather);
  } else if (const auto* c = std::get_if<ColorCorrection>(&kind)) {
    w.key("brightness");
    w.f32(c->brightness);
    w.key("contrast");
    w.f32(c->contrast);
    w.key("saturation");
    w.f32(c->saturation);
    w.key("hue_shift");
    w.f32(c->hue_shift);
  } else if (const auto* s = std::get_if<Sharpen>(&kind)) {
    w.key("strength");
    w.f32(s->strength);
  } else if (const auto* b = std::get_if<Blur>(&kind)) {
    w.key("radius");
    w.unsigned_int(b->radius);
  }
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const AudioSettings& a) {
  w.begin_object();
  w.key("device_id");
  w.optional_string(a.device_id);
  w.key("gain_db");
  w.f32(a.gain_db);
  w.key("mute");
  w.boolean(a.mute);
  w.key("monitor");
  w.boolean(a.monitor);
  w.key("sync_offset_ms");
  // The offset may be negative, hence the signed form.
  w.signed_int(a.sync_offset_ms);
  w.key("filters");
  write_json(w, a.filters);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const AudioFilters& f) {
  w.begin_object();
  w.key("noise_suppression");
  w.boolean(f.noise_suppression);
  w.key("noise_gate_db");
  w.f32(f.noise_gate_db);
  w.key("compressor");
  w.boolean(f.compressor);
  w.key("expander");
  w.boolean(f.expander);
  w.key("limiter");
  w.boolean(f.limiter);
  w.key("eq_preset");
  w.string(f.eq_preset);
  w.end_object();
}

template <json::Layout L>
void write_json(json::Writer<L>& w, const AiFilters& ai) {
  w.begin_object();
  w.key("background_mode");
  w.string(ai.background_mode);
  w.key("noise_suppression");
  w.boolean(ai.noise_suppression);
  w.key("auto_framing");
  w.boolean(ai.auto_framing);
  w.end_object();
}

// Recurses once per nesting level, so the stack depth follows the depth of the value.
template <json::Layout L>
void write_json(json::Writer<L>& w, const JsonValue& v) {
  using T = JsonValue::value_t;
  switch (v.type()) {
    case T::boolean:
      w.boolean(v.get<bool>());
      break;
    // Unsigned and signed integers are read at their own 64-bit type: 18446744073709551615 does
    // not fit in a signed one, and -1 does not fit in an unsigned one.
    case T::number_unsigned:
      w.unsigned_int(v.get<std::uint64_t>());
      break;
    case T::number_integer:
      w.signed_int(v.get<std::int64_t>());
      break;
    case T::number_float:
      // The f64 form keeps a fraction or an exponent, so a floating 2.0 is written as 2.0 and
      // stays distinct from the integer 2.
      w.f64(v.get<double>());
      break;
    case T::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case T::array:
      w.begin_array();
      for (const JsonValue& item : v) write_json(w, item);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (const auto& [name, item] : v.items()) {
        // Names here come from the data and may hold quotes or control characters, which key()
        // would write unescaped.
        w.escaped_key(name);
        write_json(w, item);
      }
      w.end_object();
      break;
    default:  // null; binary and discarded values have no JSON text
      w.null();
      break;
  }
}

// The template bodies live in this source file, so other files can link only against the
// instantiations made here. Each line below makes both layouts for one type; a new record that is
// written from elsewhere needs its own line. The macro takes a single argument, so a type with a
// comma outside parentheses needs an alias first.
#define ORVEX_WRITE_JSON_FOR(Type)                                                   \
  template void write_json(json::Writer<json::Layout::compact>&, const Type&); \
  template void write_json(json::Writer<json::Layout::pretty>&, const Type&);
ORVEX_WRITE_JSON_FOR(AppState)
ORVEX_WRITE_JSON_FOR(AppSettings)
ORVEX_WRITE_JSON_FOR(OutputSettings)
ORVEX_WRITE_JSON_FOR(RtmpTarget)
ORVEX_WRITE_JSON_FOR(RecordingSettings)
ORVEX_WRITE_JSON_FOR(HotkeyBinding)
ORVEX_WRITE_JSON_FOR(TransitionConfig)
ORVEX_WRITE_JSON_FOR(Scene)
ORVEX_WRITE_JSON_FOR(SceneSource)
ORVEX_WRITE_JSON_FOR(Transform)
ORVEX_WRITE_JSON_FOR(SourceFilter)
ORVEX_WRITE_JSON_FOR(FilterKind)
ORVEX_WRITE_JSON_FOR(AudioSettings)
ORVEX_WRITE_JSON_FOR(AudioFilters)
ORVEX_WRITE_JSON_FOR(AiFilters)
ORVEX_WRITE_JSON_FOR(std::vector<HotkeyBinding>)
ORVEX_WRITE_JSON_FOR(JsonValue)
#undef ORVEX_WRITE_JSON_FOR

std::string write_app_state_pretty(const AppState& state) { return write_app_state_pretty(state, {}); }

std::string write_app_state_pretty(const AppState& state, std::span<const std::string> stream_keys) {
  std::string out;
  out.reserve(128);
  // The writer keeps a reference to out, so out must be declared first and outlive it.
  json::PrettyWriter w(out);
  write_state(w, state, stream_keys);
  return out;
}

// Appends to out without clearing it, and writes the stream keys as held in memory.
void write_app_settings_json(const AppSettings& settings, std::string& out) {
  json::CompactWriter w(out);
  write_settings(w, settings, {});
}

// Writes a bare array with no enclosing object. The writer starts at depth 0, so no separator is
// put before it, whatever out already holds.
void write_scenes_json(const std::vector<Scene>& scenes, std::string& out) {
  json::CompactWriter w(out);
  write_list(w, scenes);
}

}  // namespace orvex
