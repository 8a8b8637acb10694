// The argument types of the page's commands and their reading from the JSON
// arguments object: keys in table order, the first key that fails ends the
// call before the body runs.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "state/model.hpp"

namespace orvex {

enum class ArgType : std::uint8_t {
  string,
  boolean,
  number,  // any JSON number, narrowed to a 32-bit float
  i32,
  u8,
  u32,
  string_array,
  any,  // any JSON value, null included, unchanged
  rtmp_target,
  hotkey_binding,
  transition_config,
  app_settings,
  audio_filters,
  audio_settings,
  filter_kind,
  source_filter,
  transform,
  source_kind,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, bool, float, std::int32_t, std::uint8_t, std::uint32_t,
                              std::vector<std::string>, JsonValue, RtmpTarget, HotkeyBinding, TransitionConfig,
                              AppSettings, AudioFilters, AudioSettings, FilterKind, SourceFilter, Transform,
                              SourceKind>;

// The variant holds the types in the order of ArgType, so a type's index in
// ArgValue is its ArgType.
static_assert(std::variant_size_v<ArgValue> == static_cast<std::size_t>(ArgType::source_kind) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ArgType::source_kind), ArgValue>,
                             SourceKind>);

// The type's name in the frame's registration messages ("string", "u8", "RtmpTarget").
std::string_view arg_type_name(ArgType type);

// Failure of one argument: the key and the reader's reason.
struct ArgFailure {
  std::string key;
  std::string reason;
  bool missing = false;
};

// Reads one value as the given type; the error is the reader's message
// ("invalid type: integer `5`, expected a string"), in the forms and value
// descriptions of the state readers (state/type_names.hpp).
Result<ArgValue> read_arg_value(ArgType type, const JsonValue& value);

// Reads every argument in order, giving one value per spec; the first
// failure is returned.
std::variant<std::vector<ArgValue>, ArgFailure> read_command_args(std::span<const ArgSpec> specs,
                                                                   const JsonValue& arguments);

}  // namespace orvex
