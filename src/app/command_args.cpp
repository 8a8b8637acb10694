/*
 * Turns a command's JSON arguments into typed values. read_command_args looks up each key of a
 * spec list and passes the member to read_arg_value, which switches on the declared type: plain
 * types are checked here, structured ones go to the structured_args readers. Both routes end in an
 * ArgValue or an error text, and read_command_args adds the key to that text. No state is kept
 * between calls.
 */
#include "app/command_args.hpp"

#include <limits>

#include "app/structured_args.hpp"
#include "state/type_names.hpp"

namespace orvex {

namespace {

namespace tn = type_names;

Error invalid_type(const JsonValue& value, std::string_view expected) {
  return fail(tn::invalid_type(tn::describe_value(value), expected));
}

// An unsigned integer within [0, max]; `name` is the type's name in the messages.
Result<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view name) {
  // Two different failures: a value that is no number is reported as a wrong type, while a number
  // that does not fit is left to unsigned_from_number, which knows the limit and words its own
  // error.
  auto n = tn::number_of(value);
  if (!n) return invalid_type(value, name);
  return tn::unsigned_from_number(*n, max, name);
}

// Moves a reader's result into the variant and passes an error on unchanged. T must be exactly one
// of the alternatives: the exact match then wins, even though a JSON value could also be
// constructed from many of these types.
template <class T>
Result<ArgValue> wrap(Result<T> r) {
  if (!r) return std::move(r).error();
  return ArgValue(std::move(*r));
}

}  // namespace

Result<ArgValue> read_arg_value(ArgType type, const JsonValue& value) {
  namespace sa = structured_args;
  switch (type) {
    case ArgType::string:
      if (!value.is_string()) return invalid_type(value, tn::expect_string);
      return ArgValue(value.get<std::string>());
    case ArgType::boolean:
      // Nothing is coerced: the number 1 and the string "true" are both refused.
      if (!value.is_boolean()) return invalid_type(value, tn::expect_boolean);
      return ArgValue(value.get<bool>());
    case ArgType::number: {
      // A value beyond the float range would become infinite, which the state
      // file cannot hold; it is refused so that it never enters AppState.
      auto n = tn::number_of(value);
      if (!n) return invalid_type(value, tn::expect_f32);
      return wrap(tn::f32_from_number(*n, tn::F32Range::refuse));
    }
    case ArgType::i32: {
      auto n = tn::number_of(value);
      if (!n) return invalid_type(value, tn::expect_i32);
      return wrap(tn::i32_from_number(*n));
    }
    case ArgType::u8: {
      auto v = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), tn::expect_u8);
      if (!v) return std::move(v).error();
      // The reader has already refused anything above 255, such as 256, so the cast loses nothing.
      // It also selects the variant alternative: the 64-bit value itself would not be stored as a
      // std::uint8_t.
      return ArgValue(static_cast<std::uint8_t>(*v));
    }
    case ArgType::u32: {
      auto v = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), tn::expect_u32);
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::uint32_t>(*v));
    }
    case ArgType::string_array: {
      if (!value.is_array()) return invalid_type(value, tn::expect_sequence);
      std::vector<std::string> out;
      out.reserve(value.size());
      for (const auto& element : value) {
        // One wrong element fails the whole array, and the message describes that element, not the
        // array. An empty array is accepted and gives an empty vector.
        if (!element.is_string()) return invalid_type(element, tn::expect_string);
        out.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::any:
      // Copies the value, so the result does not depend on the lifetime of the arguments object.
      return ArgValue(value);
    case ArgType::rtmp_target:
      return wrap(sa::read_rtmp_target(value));
    case ArgType::hotkey_binding:
      return wrap(sa::read_hotkey_binding(value));
    case ArgType::transition_config:
      return wrap(sa::read_transition_config(value));
    case ArgType::app_settings:
      return wrap(sa::read_app_settings(value));
    case ArgType::audio_filters:
      return wrap(sa::read_audio_filters(value));
    case ArgType::audio_settings:
      return wrap(sa::read_audio_settings(value));
    case ArgType::filter_kind:
      return wrap(sa::read_filter_kind(value));
    case ArgType::source_filter:
      return wrap(sa::read_source_filter(value));
    case ArgType::transform:
      return wrap(sa::read_transform(value));
    case ArgType::source_kind:
      return wrap(sa::read_source_kind(value));
  }
  // Every case above returns, so this is reached only by an ArgType value outside the enumerators.
  // Leaving out a default label lets the compiler warn when a new enumerator has no case.
  return fail("unknown argument type");
}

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

// On success values[i] belongs to specs[i], so a command body can pick its arguments by position.
// Keys that no spec names are ignored.
std::variant<std::vector<ArgValue>, ArgFailure> read_command_args(std::span<const ArgSpec> specs,
                                                                   const JsonValue& arguments) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const ArgSpec& spec : specs) {
    const JsonValue* member = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(spec.key);
      if (it != arguments.end()) member = &*it;
    }
    // Arguments that are not an object also end here, with the first key reported as missing; with
    // an empty spec list they are accepted. A key that is present with null is not missing: its
    // reader decides, so a string refuses it and `any` takes it.
    if (!member) return ArgFailure{std::string(spec.key), {}, true};
    auto value = read_arg_value(spec.type, *member);
    if (!value) return ArgFailure{std::string(spec.key), value.message(), false};
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace orvex
