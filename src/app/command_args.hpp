// The argument types of the page's commands and their reading from the JSON
// arguments object: keys in table order, the first key that fails ends the
// call before the body runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The arguments of one call, read and typed, in the order of the command's table row.
class CommandArgs {
 public:
  CommandArgs() = default;
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}

  template <class T>
  const T& get(std::size_t index) const {
    return std::get<T>(values_.at(index));
  }
  const std::string& text(std::size_t index) const { return get<std::string>(index); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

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

// Reads every argument in order; the first failure is returned.
std::variant<CommandArgs, ArgFailure> read_command_args(const ArgSpec* specs, std::size_t count,
                                                        const JsonValue& arguments);

}  // namespace orvex
