/*
 * Turns the studio's records into JSON text by walking their tables. write_record emits a key for
 * each table member and hands the value to write_value, which picks a form from the value's type
 * at compile time and comes back to write_record for nested records. Output travels down this
 * recursion so that stream keys given at the top reach the list of targets deep inside the
 * settings. The write_json overloads start it with no stream keys; the two-argument
 * write_app_state_pretty passes the caller's.
 */
#include "state/record_writers.hpp"

#include <type_traits>

#include "state/record_tables.hpp"
#include "state/record_writing.hpp"
#include "state/stream_keys.hpp"

namespace orvex {
namespace {

template <class T>
struct IsList : std::false_type {};
// Matches any vector, including the one of RtmpTarget, so write_value has to test for that list
// before it tests IsList.
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// One pass of writing: the writer, and for the state file the stored forms
// of the stream keys (settings.rtmp_targets[i] is written with
// stream_keys[i]; empty: the keys as held in memory).
template <json::Layout L>
struct Output {
  json::Writer<L>& w;
  std::span<const std::string> stream_keys;
};

template <json::Layout L, class T>
void write_value(Output<L>& out, const T& value);

// Writes the members without the surrounding braces. The caller opens and closes the object, which
// lets it put a tag before the members or extra members after them.
template <json::Layout L, schema::TabledRecord R>
void write_record(Output<L>& out, const R& record) {
  schema::table_of<R>.for_each([&](const auto& m) {
    out.w.key(m.key);
    write_value(out, record.*m.ptr);
  });
}

template <json::Layout L, class T>
void write_value(Output<L>& out, const T& value) {
  json::Writer<L>& w = out.w;
  // Branch order matters: RtmpTarget is also a tabled record and its vector also a list, so their
  // special forms must be tested before the general ones. An optional text, number, flag or named
  // enum counts as plain here and becomes null when empty.
  if constexpr (schema::PlainValue<T>) {
    schema::write_value(w, value);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    write_json(w, value);
  } else if constexpr (std::is_same_v<T, FilterKind>) {
    // The tag first, then the variant's own members.
    w.begin_object();
    w.key(schema::FilterKindForm::tag_key);
    w.string(filter_kind_tag(value));
    std::visit([&](const auto& variant) { write_record(out, variant); }, value);
    w.end_object();
  } else if constexpr (std::is_same_v<T, RtmpTarget>) {
    // The page's form tells a key that needs re-entering from no key at all,
    // and gives the url as it is shown where that masks more than the rule
    // the page holds; the file's form carries the stored key in "stream_key"
    // alone.
    w.begin_object();
    write_record(out, value);
    if (L == json::Layout::compact && !value.unreadable_key.empty()) {
      w.key("stream_key_note");
      w.string(kKeyNeedsReentering);
    }
    // The added member appears only if masking changed the text, so a url with nothing to mask
    // gets none.
    if (const UrlMask how = url_mask_of(value); L == json::Layout::compact && how != UrlMask::credentials) {
      if (std::string shown = mask_url_credentials(value.url, kPageUrlMask, how); shown != value.url) {
        w.key("url_shown");
        w.string(shown);
      }
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, std::vector<RtmpTarget>>) {
    w.begin_array();
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i < out.stream_keys.size()) {
        // The record is const and shared with the caller, so the stored key goes into a copy. Keys
        // are matched by position: stream_keys must follow the order of the targets.
        RtmpTarget stored = value[i];
        stored.stream_key = out.stream_keys[i];
        write_value(out, stored);
      } else {
        write_value(out, value[i]);
      }
    }
    w.end_array();
  } else if constexpr (IsList<T>::value) {
    w.begin_array();
    for (const auto& item : value) write_value(out, item);
    w.end_array();
  } else {
    // Depends on T, so it stops the build only when a member type that fits no branch is really
    // used, such as an optional record.
    static_assert(schema::TabledRecord<T>, "a member type without a JSON form");
    w.begin_object();
    write_record(out, value);
    w.end_object();
  }
}

}  // namespace

template <json::Layout L>
void write_json(json::Writer<L>& w, const JsonValue& v) {
  using T = JsonValue::value_t;
  // The number's stored type decides its form: 3 held as an integer is written as an integer,
  // while 3.0 held as a float goes through f64.
  switch (v.type()) {
    case T::boolean:
      w.boolean(v.get<bool>());
      break;
    case T::number_unsigned:
      w.unsigned_int(v.get<std::uint64_t>());
      break;
    case T::number_integer:
      w.signed_int(v.get<std::int64_t>());
      break;
    case T::number_float:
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
        // These names come from data rather than from a table and may hold quotes or control
        // characters, hence escaped_key instead of key.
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
template void write_json(json::Writer<json::Layout::compact>&, const JsonValue&);
template void write_json(json::Writer<json::Layout::pretty>&, const JsonValue&);

// Defines the writer for one type and instantiates it for both layouts, because the template
// bodies are visible only here. A record declared in the header without a line below compiles at
// its callers but fails to link.
#define ORVEX_WRITE_JSON_FOR(Type)                                             \
  template <json::Layout L>                                                    \
  void write_json(json::Writer<L>& w, const Type& value) {                     \
    Output<L> out{w, {}};                                                      \
    write_value(out, value);                                                   \
  }                                                                            \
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
#undef ORVEX_WRITE_JSON_FOR

std::string write_app_state_pretty(const AppState& state) { return write_app_state_pretty(state, {}); }

std::string write_app_state_pretty(const AppState& state, std::span<const std::string> stream_keys) {
  std::string text;
  text.reserve(128);
  json::PrettyWriter w(text);
  // Built here rather than through write_json, which would start with an empty stream_keys.
  Output<json::Layout::pretty> out{w, stream_keys};
  write_value(out, state);
  return text;
}

void write_app_settings_json(const AppSettings& settings, std::string& out) {
  json::CompactWriter w(out);
  write_json(w, settings);
}

void write_scenes_json(const std::vector<Scene>& scenes, std::string& out) {
  json::CompactWriter w(out);
  // Lists of scenes have no write_json overload, so this enters write_value directly and its list
  // branch writes the array.
  Output<json::Layout::compact> o{w, {}};
  write_value(o, scenes);
}

}  // namespace orvex
