/*
 * Turns already parsed JSON values into the studio's typed argument values and reports the first
 * value that does not fit. read_command_args walks the specs and gives each member to
 * read_arg_value, which switches on the argument type and packs the typed result into an ArgValue.
 * Simple types are checked right there. Records go through the overloaded read_value, where
 * HeldJson shows the table-driven record rules how to look at a held value and sends each member
 * back to the matching overload, so nested lists, records and filters recurse. A filter's tag is
 * turned into a variant ordinal first, and only then are its members read. No state is kept
 * between calls.
 */
#include "state/arg_readers.hpp"

#include <limits>
#include <span>

#include "state/held_record_read.hpp"
#include "state/record_tables.hpp"
#include "state/type_names.hpp"

namespace orvex {
namespace {

using namespace type_names;
using schema::FilterKindForm;

using Object = JsonValue::object_t;
using Array = JsonValue::array_t;

// Carries the error of a typed result over into a Result<void>. Call it only after the result has
// tested as failed, since it reads the error without checking.
template <class T>
Result<void> error_of(const Result<T>& r) {
  return r.error();
}

// The position in the name table is cast straight to the enumerator: a name found at index 2
// becomes the enumerator with value 2. The table must therefore list the names in enumerator
// order, counting from 0 without gaps.
template <class E>
Result<E> enum_from_name(std::string_view name) {
  constexpr const auto& names = schema::EnumNames<E>::value;
  auto i = index_of_name(names, name);
  if (!i) return fail(unknown_variant(name, names));
  return static_cast<E>(*i);
}

// A plain enumeration: its name as a string, or {"name": null}.
template <class E>
Result<E> unit_enum_from_json_value(const JsonValue& v) {
  if (auto* s = v.get_ptr<const JsonValue::string_t*>()) return enum_from_name<E>(*s);
  if (auto* obj = v.get_ptr<const Object*>()) {
    // The size test also turns away an empty object, which keeps the begin() below from being
    // dereferenced at the end.
    if (obj->size() != 1) return fail(invalid_value("map", "map with a single key"));
    const auto& [name, content] = *obj->begin();
    auto e = enum_from_name<E>(name);
    if (!e) return e;
    // The name is judged before its content, so an object with an unknown name and a non-null
    // content reports the name.
    if (!content.is_null()) return fail(invalid_type(describe_value(content), expect_unit));
    return e;
  }
  return fail(invalid_type(describe_value(v), "string or map"));
}

// The limit handed on is T's own maximum, 255 for a std::uint8_t, and that is what makes the
// narrowing cast below lossless. `out` is written only after both checks have passed, so a failure
// leaves it as it was.
template <class T>
Result<void> read_unsigned(const JsonValue& v, T& out, std::string_view expected) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expected));
  auto r = unsigned_from_number(*n, std::numeric_limits<T>::max(), expected);
  if (!r) return error_of(r);
  out = static_cast<T>(*r);
  return success();
}

// --- member rules over held values ---------------------------------------

Result<void> read_value(const JsonValue& v, std::string& out) {
  auto* s = v.get_ptr<const JsonValue::string_t*>();
  if (!s) return fail(invalid_type(describe_value(v), expect_string));
  out = *s;
  return success();
}

// Null means no string. For anything else an empty string is put in place first and then filled,
// so after a failure `out` holds an empty string instead of being unset.
Result<void> read_value(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return success();
  }
  return read_value(v, out.emplace());
}

Result<void> read_value(const JsonValue& v, bool& out) {
  auto* b = v.get_ptr<const JsonValue::boolean_t*>();
  if (!b) return fail(invalid_type(describe_value(v), expect_boolean));
  out = *b;
  return success();
}

Result<void> read_value(const JsonValue& v, std::uint8_t& out) { return read_unsigned(v, out, expect_u8); }
Result<void> read_value(const JsonValue& v, std::uint32_t& out) { return read_unsigned(v, out, expect_u32); }
Result<void> read_value(const JsonValue& v, std::uint64_t& out) { return read_unsigned(v, out, expect_u64); }

// Has its own conversion because read_unsigned has no room for negative numbers.
Result<void> read_value(const JsonValue& v, std::int32_t& out) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expect_i32));
  auto r = i32_from_number(*n);
  if (!r) return error_of(r);
  out = *r;
  return success();
}

// A number beyond the 32-bit float range is refused, so no infinity reaches
// the studio state.
Result<void> read_value(const JsonValue& v, float& out) {
  auto n = number_of(v);
  if (!n) return fail(invalid_type(describe_value(v), expect_f32));
  auto r = f32_from_number(*n, F32Range::refuse);
  if (!r) return error_of(r);
  out = *r;
  return success();
}

template <schema::NamedEnum E>
Result<void> read_value(const JsonValue& v, E& out) {
  auto r = unit_enum_from_json_value<E>(v);
  if (!r) return error_of(r);
  out = *r;
  return success();
}

// These overloads are declared early because the calls go round in a circle: a list reads its
// elements through read_value, and a record reads its members through HeldJson, which calls
// read_value again.
Result<void> read_value(const JsonValue& v, FilterKind& out);
template <schema::TabledRecord R>
Result<void> read_value(const JsonValue& v, R& out);

// Elements are built in place and the first bad one ends the reading. For a list of strings, ["a",
// 5, "b"] leaves "a" and an empty string in `out`, so the contents are of use only after success.
template <class T>
Result<void> read_value(const JsonValue& v, std::vector<T>& out) {
  auto* arr = v.get_ptr<const Array*>();
  if (!arr) return fail(invalid_type(describe_value(v), expect_sequence));
  out.clear();
  out.reserve(arr->size());
  for (const JsonValue& element : *arr) {
    if (auto r = read_value(element, out.emplace_back()); !r) return r;
  }
  return success();
}

// How the held-record rules read a held JSON value; messages carry no
// position.
struct HeldJson {
  using Status = Result<void>;
  static Status ok() { return success(); }
  static bool failed(const Status& status) { return !status; }
  static std::string_view key_of(const Object::value_type& member) { return member.first; }
  // One overload unwraps an object member and the other passes an array element through, so both
  // record forms can share the same way of reading a value.
  static const JsonValue& value_of(const Object::value_type& member) { return member.second; }
  static const JsonValue& value_of(const JsonValue& element) { return element; }
  template <class T>
  static Status read(const JsonValue& v, T& out, std::string_view) {
    // The third argument is ignored because each read_value overload brings its own expectation
    // text for the message.
    return read_value(v, out);
  }
  static Status failure(const std::string& message) { return fail(message); }
};

// A record from an object (members in held order, unknown names skipped
// unseen, then the first required absent member in declaration order) or from
// an array (members by position).
template <schema::TabledRecord R>
Result<void> read_value(const JsonValue& v, R& out) {
  HeldJson ops;
  if (auto* obj = v.get_ptr<const Object*>()) return schema::read_held_object(out, *obj, ops);
  if (auto* arr = v.get_ptr<const Array*>()) return schema::read_held_array(out, *arr, ops);
  return fail(invalid_type(describe_value(v), schema::table_of<R>.type_text));
}

// The record is filled in a local, so a failure halfway drops the partly read members and the
// caller sees only the error.
template <class R>
Result<R> record_from_json_value(const JsonValue& v) {
  R out;
  if (auto r = read_value(v, out); !r) return r.error();
  return out;
}

// Variant V from the members of a tagged value other than its tag ("type" is
// no member of any variant, so the object form skips it unseen).
template <class V>
Result<FilterKind> variant_from_content(const FilterContent& content) {
  HeldJson ops;
  V kind;
  Result<void> r = success();
  // In the array form the tag is element 0 and is cut off, so [tag, x, y] gives x and y as members
  // 0 and 1. An empty array is cut at 0, because a subspan starting beyond its end would be
  // undefined. The content must be an array or an object; filter_kind_from_json_value refuses
  // other kinds before it comes here.
  if (auto* arr = content.value.get_ptr<const Array*>())
    r = schema::read_held_array(kind, std::span<const JsonValue>(*arr).subspan(arr->empty() ? 0 : 1), ops);
  else if (auto* obj = content.value.get_ptr<const Object*>())
    r = schema::read_held_object(kind, *obj, ops);
  if (!r) return r.error();
  return FilterKind{std::move(kind)};
}

// Stricter than the plain enumerations: a tag must be a string, and the single-key object form is
// not accepted.
Result<std::size_t> variant_of_tag(const JsonValue& tag) {
  auto* s = tag.get_ptr<const JsonValue::string_t*>();
  if (!s) return fail(invalid_type(describe_value(tag), expect_variant_identifier));
  return filter_kind_variant_from_tag(*s);
}

Result<void> read_value(const JsonValue& v, FilterKind& out) {
  auto r = filter_kind_from_json_value(v);
  if (!r) return error_of(r);
  out = std::move(*r);
  return success();
}

}  // namespace

// The ordinal is the position in FilterKindForm::tags, and filter_kind_from_content relies on that
// same order.
Result<std::size_t> filter_kind_variant_from_tag(std::string_view tag) {
  auto i = index_of_name(FilterKindForm::tags, tag);
  if (!i) return fail(unknown_variant(tag, FilterKindForm::tags));
  return *i;
}

Result<SourceKind> source_kind_variant_from_name(std::string_view name) { return enum_from_name<SourceKind>(name); }

Result<TransitionKind> transition_kind_variant_from_name(std::string_view name) {
  return enum_from_name<TransitionKind>(name);
}

Result<FilterKind> chroma_key_from_content(const FilterContent& content) {
  return variant_from_content<ChromaKey>(content);
}
Result<FilterKind> color_correction_from_content(const FilterContent& content) {
  return variant_from_content<ColorCorrection>(content);
}
Result<FilterKind> sharpen_from_content(const FilterContent& content) { return variant_from_content<Sharpen>(content); }
Result<FilterKind> blur_from_content(const FilterContent& content) { return variant_from_content<Blur>(content); }

// The case numbers follow the order of the tag table, so the two must change together. The default
// takes 3 and everything above it, so a tag added at the end of the table would be read as blur
// until it has a case of its own.
Result<FilterKind> filter_kind_from_content(std::size_t variant, const FilterContent& content) {
  switch (variant) {
    case 0: return chroma_key_from_content(content);
    case 1: return color_correction_from_content(content);
    case 2: return sharpen_from_content(content);
    default: return blur_from_content(content);
  }
}

// The tag is judged first, wherever it stands; then the variant's members.
Result<FilterKind> filter_kind_from_json_value(const JsonValue& value) {
  const JsonValue* tag = nullptr;
  if (auto* obj = value.get_ptr<const Object*>()) {
    auto it = obj->find(std::string(FilterKindForm::tag_key));
    if (it != obj->end()) tag = &it->second;
  } else if (auto* arr = value.get_ptr<const Array*>()) {
    // An empty array leaves `tag` null and so gets the same missing-field answer as an object
    // without the tag key.
    if (!arr->empty()) tag = &arr->front();
  } else {
    return fail(invalid_type(describe_value(value), FilterKindForm::type_text));
  }
  if (!tag) return fail(missing_field(FilterKindForm::tag_key));
  auto variant = variant_of_tag(*tag);
  if (!variant) return variant.error();
  // The whole value is passed on, tag included, and the variant readers step over the tag
  // themselves. FilterContent holds only a reference, so it must not outlive `value`.
  return filter_kind_from_content(*variant, FilterContent{value});
}

Result<SourceKind> source_kind_from_json_value(const JsonValue& value) {
  return unit_enum_from_json_value<SourceKind>(value);
}
Result<TransitionKind> transition_kind_from_json_value(const JsonValue& value) {
  return unit_enum_from_json_value<TransitionKind>(value);
}

// This and the following record readers each fix the shared template to one type, which lets the
// templates stay private to this source file.
Result<RtmpTarget> rtmp_target_from_json_value(const JsonValue& value) {
  return record_from_json_value<RtmpTarget>(value);
}
Result<HotkeyBinding> hotkey_binding_from_json_value(const JsonValue& value) {
  return record_from_json_value<HotkeyBinding>(value);
}
Result<TransitionConfig> transition_config_from_json_value(const JsonValue& value) {
  return record_from_json_value<TransitionConfig>(value);
}
Result<AudioFilters> audio_filters_from_json_value(const JsonValue& value) {
  return record_from_json_value<AudioFilters>(value);
}
Result<RecordingSettings> recording_settings_from_json_value(const JsonValue& value) {
  return record_from_json_value<RecordingSettings>(value);
}
Result<OutputSettings> output_settings_from_json_value(const JsonValue& value) {
  return record_from_json_value<OutputSettings>(value);
}
Result<Transform> transform_from_json_value(const JsonValue& value) { return record_from_json_value<Transform>(value); }
Result<AudioSettings> audio_settings_from_json_value(const JsonValue& value) {
  return record_from_json_value<AudioSettings>(value);
}
Result<SourceFilter> source_filter_from_json_value(const JsonValue& value) {
  return record_from_json_value<SourceFilter>(value);
}
Result<AppSettings> app_settings_from_json_value(const JsonValue& value) {
  return record_from_json_value<AppSettings>(value);
}

namespace {

namespace tn = type_names;

// Returns a bare Error so that functions with different result types, such as unsigned_within and
// read_arg_value, can both return it directly.
Error wrong_type(const JsonValue& value, std::string_view expected) {
  return fail(tn::invalid_type(tn::describe_value(value), expected));
}

// An unsigned integer within [0, max]; `name` is the type's name in the messages.
Result<std::uint64_t> unsigned_within(const JsonValue& value, std::uint64_t max, std::string_view name) {
  // Unlike read_unsigned, the limit comes from the caller and the result stays 64 bits wide, so
  // narrowing is left to the caller.
  auto n = tn::number_of(value);
  if (!n) return wrong_type(value, name);
  return tn::unsigned_from_number(*n, max, name);
}

// The variant chooses its alternative by T, so a reader's exact return type decides the index: a
// float lands at index 2, the value of ArgType::number.
template <class T>
Result<ArgValue> wrap(Result<T> r) {
  if (!r) return std::move(r).error();
  return ArgValue(std::move(*r));
}

}  // namespace

Result<ArgValue> read_arg_value(ArgType type, const JsonValue& value) {
  switch (type) {
    case ArgType::string:
      // The kind is tested before get is called, because get throws on a mismatch while callers
      // expect an error result.
      if (!value.is_string()) return wrong_type(value, tn::expect_string);
      return ArgValue(value.get<std::string>());
    case ArgType::boolean:
      if (!value.is_boolean()) return wrong_type(value, tn::expect_boolean);
      return ArgValue(value.get<bool>());
    case ArgType::number: {
      // A value beyond the float range would become infinite, which the state
      // file cannot hold; it is refused so that it never enters AppState.
      auto n = tn::number_of(value);
      if (!n) return wrong_type(value, tn::expect_f32);
      return wrap(tn::f32_from_number(*n, tn::F32Range::refuse));
    }
    case ArgType::i32: {
      auto n = tn::number_of(value);
      if (!n) return wrong_type(value, tn::expect_i32);
      return wrap(tn::i32_from_number(*n));
    }
    case ArgType::u8: {
      // The range is checked on the 64-bit value before the cast; cast first, 300 would silently
      // become 44. The cast also selects the std::uint8_t alternative of ArgValue.
      auto v = unsigned_within(value, std::numeric_limits<std::uint8_t>::max(), tn::expect_u8);
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::uint8_t>(*v));
    }
    case ArgType::u32: {
      auto v = unsigned_within(value, std::numeric_limits<std::uint32_t>::max(), tn::expect_u32);
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::uint32_t>(*v));
    }
    case ArgType::string_array: {
      if (!value.is_array()) return wrong_type(value, tn::expect_sequence);
      std::vector<std::string> out;
      out.reserve(value.size());
      for (const auto& element : value) {
        // The message describes the offending element, not the array: ["a", 5] complains about the
        // integer 5.
        if (!element.is_string()) return wrong_type(element, tn::expect_string);
        out.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::any:
      // The value is copied unchanged, so an explicit null is a valid argument here.
      return ArgValue(value);
    case ArgType::rtmp_target:
      return wrap(rtmp_target_from_json_value(value));
    case ArgType::hotkey_binding:
      return wrap(hotkey_binding_from_json_value(value));
    case ArgType::transition_config:
      return wrap(transition_config_from_json_value(value));
    case ArgType::app_settings:
      return wrap(app_settings_from_json_value(value));
    case ArgType::audio_filters:
      return wrap(audio_filters_from_json_value(value));
    case ArgType::audio_settings:
      return wrap(audio_settings_from_json_value(value));
    case ArgType::filter_kind:
      return wrap(filter_kind_from_json_value(value));
    case ArgType::source_filter:
      return wrap(source_filter_from_json_value(value));
    case ArgType::transform:
      return wrap(transform_from_json_value(value));
    case ArgType::source_kind:
      return wrap(source_kind_from_json_value(value));
  }
  // Reached only when `type` holds no listed enumerator. The switch has no default, which lets a
  // compiler warn when a new ArgType lacks a case.
  return fail("unknown argument type");
}

// The names are string literals, so the returned view stays valid for the whole run.
std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::boolean: return "boolean";
    case ArgType::number: return "number (f32)";
    case ArgType::i32: return "i32";
    case ArgType::u8: return "u8";
    case ArgType::u32: return "u32";
    case ArgType::string_array: return "array of strings";
    case ArgType::any: return "any JSON value";
    case ArgType::rtmp_target: return "RtmpTarget";
    case ArgType::hotkey_binding: return "HotkeyBinding";
    case ArgType::transition_config: return "TransitionConfig";
    case ArgType::app_settings: return "AppSettings";
    case ArgType::audio_filters: return "AudioFilters";
    case ArgType::audio_settings: return "AudioSettings";
    case ArgType::filter_kind: return "FilterKind";
    case ArgType::source_filter: return "SourceFilter";
    case ArgType::transform: return "Transform";
    case ArgType::source_kind: return "SourceKind";
  }
  return "unknown type";
}

// On success values[i] belongs to specs[i]. With a string spec "a" and a u8 spec "b", the
// arguments {"a": "x", "b": 300} read "a", then fail with key "b", and the value already read is
// dropped. Members that no spec names are ignored.
std::variant<std::vector<ArgValue>, ArgFailure> read_command_args(std::span<const ArgSpec> specs,
                                                                   const JsonValue& arguments) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const ArgSpec& spec : specs) {
    const JsonValue* member = nullptr;
    // Arguments that are not an object count as having no members: the first spec is reported
    // missing, while an empty spec list still succeeds with no values.
    if (arguments.is_object()) {
      auto it = arguments.find(spec.key);
      if (it != arguments.end()) member = &*it;
    }
    // Missing means the key is absent, and the reason stays empty. A key holding null is present
    // and goes to its reader, which accepts it or gives a reason.
    if (!member) return ArgFailure{std::string(spec.key), {}, true};
    auto value = read_arg_value(spec.type, *member);
    if (!value) return ArgFailure{std::string(spec.key), value.message(), false};
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace orvex
