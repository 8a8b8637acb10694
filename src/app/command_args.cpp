#include "app/command_args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "app/structured_args.hpp"
#include "state/json_text.hpp"

namespace orvex {

std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", json_text::format_f64(value.get<double>()));
    case JsonValue::value_t::string: {
      std::string out = "string ";
      json_text::append_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case JsonValue::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

namespace {

Error invalid_type(const JsonValue& value, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// An integer within [lo, hi]; `name` is the type's name in the messages.
Result<std::int64_t> read_integer(const JsonValue& value, std::int64_t lo, std::uint64_t hi, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > hi) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < lo) return fail(fmt::format("invalid value: integer `{}`, expected {}", v, name));
    return v;
  }
  return invalid_type(value, name);
}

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
      if (!value.is_string()) return invalid_type(value, "a string");
      return ArgValue(value.get<std::string>());
    case ArgType::boolean:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      return ArgValue(value.get<bool>());
    case ArgType::number:
    {
      if (!value.is_number()) return invalid_type(value, "f32");
      float v = static_cast<float>(value.get<double>());
      // A value beyond the float range would become infinite, which the state
      // file cannot hold; refuse it here so it never enters AppState.
      if (!std::isfinite(v))
        return fail(fmt::format("invalid value: floating point `{}`, expected f32",
                                json_text::format_f64(value.get<double>())));
      return ArgValue(v);
    }
    case ArgType::i32: {
      auto v = read_integer(value, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), "i32");
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::int32_t>(*v));
    }
    case ArgType::u8: {
      auto v = read_integer(value, 0, 255, "u8");
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::uint8_t>(*v));
    }
    case ArgType::u32: {
      auto v = read_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!v) return std::move(v).error();
      return ArgValue(static_cast<std::uint32_t>(*v));
    }
    case ArgType::string_array: {
      if (!value.is_array()) return invalid_type(value, "a sequence");
      std::vector<std::string> out;
      out.reserve(value.size());
      for (const auto& element : value) {
        if (!element.is_string()) return invalid_type(element, "a string");
        out.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgType::any:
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
  return fail("unknown argument type");
}

std::variant<CommandArgs, ArgFailure> read_command_args(const ArgSpec* specs, std::size_t count,
                                                        const JsonValue& arguments) {
  std::vector<ArgValue> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ArgSpec& spec = specs[i];
    const JsonValue* member = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(spec.key);
      if (it != arguments.end()) member = &*it;
    }
    if (!member) return ArgFailure{std::string(spec.key), {}, true};
    auto value = read_arg_value(spec.type, *member);
    if (!value) return ArgFailure{std::string(spec.key), value.message(), false};
    values.push_back(std::move(*value));
  }
  return CommandArgs(std::move(values));
}

}  // namespace orvex
